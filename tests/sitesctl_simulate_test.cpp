// Runs the built sitesctl binary on traces and checks what it prints.
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

const std::filesystem::path kTool = SITES_BINARY_DIR "/sitesctl/sitesctl";
// Found by going up from the test data directory, so the test runs on the sample that lies beside
// the tool and not on a copy. The expected rows below have to follow that sample.
const std::filesystem::path kSampleTrace = SITES_TEST_DATA_DIR "/../../sitesctl/samples/trace.txt";

// 2024-05-01 08:00:00 at UTC+8, the zone the tool runs in here.
constexpr double kMay1At8 = 1714521600;

using ToolRun = sites_test::ProgramRun;

// `sitesctl simulate` with `args` (words separated by spaces) and `input` on stdin, in the
// environment of the tests but for the time zone.
ToolRun simulate_text(const std::string& args, const std::string& input) {
  sites_test::Program program;
  program.path = kTool;
  program.args = {"simulate"};
  std::istringstream words(args);
  // Splits at white space, so an argument can't itself contain a space. An empty string adds no
  // argument.
  for (std::string word; words >> word;) program.args.push_back(word);
  program.input = input;
  // POSIX time zones count westward, so CST-8 means eight hours ahead of UTC: epoch 1714521600 is
  // printed as 08:00:00 and not as 00:00:00.
  program.env = {"TZ=CST-8"};
  // The variables of the test process are passed on, which is how a RATE_LIMIT_SQLITE_PATH set
  // with ScopedEnv reaches the tool.
  program.inherit_env = true;
  return sites_test::run_program(program);
}

ToolRun simulate(const std::string& args, const std::filesystem::path& input) {
  return simulate_text(args, sites_test::read_file(input));
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops the line break and yields no empty element after the last one, so the size is
  // the number of lines printed.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// At most 3 visits in a run, a run ending once more than 60 seconds have passed since the last
// allowed visit, and at least 10 seconds between two visits.
const std::string kWorkedLimits = "--limit-interval 60 --limit-count 3 --limit-seconds 10";
const std::string kSpacingAt0 =
    "触发流控规则，访问间隔不得小于 10 秒，上次访问时间：2024-05-01 08:00:00";
const std::string kCountAt30 =
    "触发流控规则，60 秒内访问次数不得超过 3 次，上次访问时间：2024-05-01 08:00:30";
const std::string kSpacingAt91 =
    "触发流控规则，访问间隔不得小于 10 秒，上次访问时间：2024-05-01 08:01:31";

class SimulateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kTool)) << "build sitesctl first: " << kTool;
  }
};

TEST_F(SimulateTest, SampleTraceReproducesWorkedExampleAsJson) {
  struct Row {
    int offset;
    bool refused;
    std::string message;
    int count;
    int last_visit_offset;
  };
  // Refused visits change neither count nor last visit. At 45 the spacing is kept (15 seconds
  // after 30) but the count is full. At 90 exactly 60 seconds have passed since 30 and the visit
  // is still refused; at 91 a new run starts with count 1. Spacing has the other edge: 101 is
  // exactly 10 seconds after 91 and allowed.
  const Row rows[] = {
      {0, false, "", 1, 0},          {5, true, kSpacingAt0, 1, 0},  {12, false, "", 2, 12},
      {30, false, "", 3, 30},        {45, true, kCountAt30, 3, 30}, {80, true, kCountAt30, 3, 30},
      {90, true, kCountAt30, 3, 30}, {91, false, "", 1, 91},        {95, true, kSpacingAt91, 1, 91},
      {101, false, "", 2, 101},
  };
  ToolRun run = simulate(kWorkedLimits + " --json", kSampleTrace);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  std::vector<std::string> lines = lines_of(run.out);
  // Has to be fatal, because the loop below uses the line number as an index into rows.
  ASSERT_EQ(lines.size(), std::size(rows));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    // ordered_json keeps the keys as they were printed, while plain json would sort them and hide
    // a change of order.
    auto json = nlohmann::ordered_json::parse(lines[i]);
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"at", "refused", "message", "count", "last_visit_time"}));
    EXPECT_EQ(json["at"].get<double>(), kMay1At8 + rows[i].offset);
    EXPECT_EQ(json["refused"].get<bool>(), rows[i].refused);
    EXPECT_EQ(json["message"].get<std::string>(), rows[i].message);
    EXPECT_EQ(json["count"].get<int>(), rows[i].count);
    EXPECT_EQ(json["last_visit_time"].get<double>(), kMay1At8 + rows[i].last_visit_offset);
  }
  // UTF-8 as is, not \u escapes.
  EXPECT_NE(run.out.find(kSpacingAt0), std::string::npos);
}

// A shared store answers the trace exactly as the run's own limiter does.
TEST_F(SimulateTest, SharedBackendGivesTheSameTable) {
  sites_test::TempDir dir;
  // Set in this process before the tool starts; simulate_text hands it on. The memory run gets it
  // too but leaves it unused.
  sites_test::ScopedEnv path("RATE_LIMIT_SQLITE_PATH", (dir / "rl.db").string());
  const ToolRun memory = simulate(kWorkedLimits + " --backend memory", kSampleTrace);
  const ToolRun sqlite = simulate(kWorkedLimits + " --backend sqlite", kSampleTrace);
  ASSERT_EQ(sqlite.status, 0) << sqlite.err;
  EXPECT_EQ(sqlite.out, memory.out);
  EXPECT_TRUE(std::filesystem::exists(dir / "rl.db"));
  // Each run uses a domain of its own unless told: a second run starts afresh.
  EXPECT_EQ(simulate(kWorkedLimits + " --backend sqlite", kSampleTrace).out, memory.out);
  // With a fixed domain the first run still finds an empty store and matches. The second finds the
  // visits that the first one left, so its table must differ.
  const ToolRun named =
      simulate(kWorkedLimits + " --backend sqlite --domain t.invalid", kSampleTrace);
  EXPECT_EQ(named.out, memory.out);
  EXPECT_NE(simulate(kWorkedLimits + " --backend sqlite --domain t.invalid", kSampleTrace).out,
            memory.out);
}

TEST_F(SimulateTest, TableShowsLocalTimes) {
  ToolRun run = simulate(kWorkedLimits, kSampleTrace);
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> lines = lines_of(run.out);
  // A header and the ten visits of the sample.
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0],
            " line  at                   epoch              outcome  count  last visit           "
            "message");
  // The sample's comment lines keep their numbers: the first visit is on line 4.
  EXPECT_EQ(lines[1],
            "    4  2024-05-01 08:00:00  1714521600         allowed      1  2024-05-01 08:00:00");
  // Fifth visit, 45 seconds after the first. The last visit column stays at 08:00:30, the last one
  // allowed, and not at the refused attempt.
  EXPECT_EQ(lines[5],
            "    8  2024-05-01 08:00:45  1714521645         refused      3  2024-05-01 08:00:30  " +
                kCountAt30);
}

TEST_F(SimulateTest, BadLineStopsTheRunAndNamesIt) {
  ToolRun run = simulate_text("--limit-seconds 10 --json",
                              "1714521600\n\n# note\n  1714521605.5\r\n2024-02-30 08:00:00\n1\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "sitesctl: line 5: 2024-02-30 is not a calendar date: \"2024-02-30 08:00:00\"\n");
  std::vector<std::string> lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 2u);  // nothing after the bad line was checked
  EXPECT_EQ(nlohmann::json::parse(lines[1])["at"].get<double>(), kMay1At8 + 5.5);

  // The control byte comes back as the four characters \x01, so the message does not send it raw
  // to a terminal.
  ToolRun garbage = simulate_text("", "1\nsoon\x01\n");
  EXPECT_EQ(garbage.status, 1);
  EXPECT_EQ(garbage.err,
            "sitesctl: line 2: expected epoch seconds or a local time YYYY-MM-DD HH:MM:SS: "
            "\"soon\\x01\"\n");
}

TEST_F(SimulateTest, OmittedLimitsAreOff) {
  // With no limit given, equal and even falling times are allowed. The count stays 0 and the last
  // visit simply follows the input, back from 5 to 4.
  ToolRun run = simulate_text("--json", "5\n5\n4\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(
      run.out,
      "{\"at\":5.0,\"refused\":false,\"message\":\"\",\"count\":0,\"last_visit_time\":5.0}\n"
      "{\"at\":5.0,\"refused\":false,\"message\":\"\",\"count\":0,\"last_visit_time\":5.0}\n"
      "{\"at\":4.0,\"refused\":false,\"message\":\"\",\"count\":0,\"last_visit_time\":4.0}\n");
}

TEST_F(SimulateTest, BadLimitIsAUsageError) {
  // In turn: not a whole number, 2^63 and so one more than a signed 64-bit integer holds,
  // hexadecimal, and no value at all.
  for (const char* limit : {"--limit-count 1.5", "--limit-seconds 9223372036854775808",
                            "--limit-interval 0x10", "--limit-count"}) {
    ToolRun run = simulate_text(limit, "1\n");
    EXPECT_EQ(run.status, 2) << limit;
    EXPECT_EQ(run.out, "") << limit;
  }
  // The tool takes no negative limit, though the library reads one as a rule switched off.
  ToolRun negative = simulate_text("--limit-seconds=-5 --json", "1\n");
  EXPECT_EQ(negative.status, 2) << negative.err;
  EXPECT_NE(negative.err.find("must not be negative"), std::string::npos) << negative.err;
}

}  // namespace

namespace {

// A trace line can report a 429 with its Retry-After, and name a visit's kind and cost; the
// pause refuses what follows until its end, and a repeated report does not lengthen it.
TEST_F(SimulateTest, TraceLinesReportA429AndNameKindAndCost) {
  const std::string trace =
      "2024-05-01 08:00:00\n"
      "2024-05-01 08:00:01 429 60\n"
      "2024-05-01 08:00:30 429 10\n"
      "2024-05-01 08:00:40 check download 2\n"
      "2024-05-01 08:01:01\n"
      "2024-05-01 08:01:02 429 0\n"
      "2024-05-01 08:01:03 check download 0\n";
  // No limits are given, so a refusal in this run can come from the pause alone.
  const ToolRun run = simulate_text("--json", trace);
  EXPECT_EQ(run.status, 1);
  const std::vector<std::string> lines = lines_of(run.out);
  // Reports and visits each print a row: six rows for the six good lines, none for the seventh.
  ASSERT_EQ(lines.size(), 6u) << run.out;
  auto row = [&](std::size_t i) { return nlohmann::ordered_json::parse(lines[i]); };
  EXPECT_EQ(row(1)["message"], "paused until 2024-05-01 08:01:01");
  EXPECT_EQ(row(2)["message"], "paused until 2024-05-01 08:01:01 (already paused as long)");
  EXPECT_EQ(row(3)["message"],
            "触发流控规则，站点要求暂停访问至 2024-05-01 08:01:01，原因：HTTP 429");
  EXPECT_EQ(row(4)["refused"], false);
  EXPECT_EQ(row(5)["refused"], false);
  EXPECT_NE(run.err.find("line 7: the cost of a visit must be from 1"), std::string::npos)
      << run.err;
}

}  // namespace
