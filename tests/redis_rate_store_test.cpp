#include "app/helper/sites/rate/redis/redis_rate_store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/helper/sites/rate/rate_history_codec_internal.h"
#include "app/helper/sites/rate/rate_rules.h"
#include "app/helper/sites/rate/redis/redis_connection_internal.h"
#include "app/helper/sites/rate/redis/redis_rate_script_internal.h"
#include "app/helper/sites/rate/redis/redis_url.h"
#include "app/helper/sites/site_rate_limiter.h"
#include "app/utils/local_time.h"
#include "tests/support/errors.h"
#include "tests/support/process.h"
#include "tests/support/rate_store_conformance.h"
#include "tests/support/redis_server.h"
#include "tests/support/temp_dir.h"

namespace siteshelper::helper::sites {
namespace {

using sites_test::ThrowsWhat;
using sites_test::ThrowsWhere;

using namespace std::chrono_literals;
using sites_test::RateStoreConformance;
using sites_test::RedisServer;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr double kMay1At8 = 1714521600;  // 2024-05-01 08:00:00 UTC+8

// ---------------------------------------------------------------------------------------
// The store against a real server

RateReply check(RateStateStore& store, std::string_view domain, const RateLimits& limits,
                double now, std::optional<RateState> floor = std::nullopt) {
  return store.check({domain, limits, core::RateLimitClock::client, now, floor});
}

// The two fields a state is stored with: "<last visit> <count>".
std::string stored_fields(const RateState& state) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.17g", state.last_visit_time);
  return std::string(buffer) + " " + std::to_string(state.count);
}

RateReply peek(RateStateStore& store, std::string_view domain, const RateLimits& limits,
               double now) {
  return store.peek({domain, limits, core::RateLimitClock::client, now, std::nullopt});
}

// With the server's clock; `now` is ignored.
RateReply check_by_server(RateStateStore& store, std::string_view domain,
                          const RateLimits& limits) {
  return store.check({domain, limits, core::RateLimitClock::server, 12345, std::nullopt});
}

std::string message_for(const RateReply& r, const RateLimits& l) {
  return refusal_status(r.refused_by, l, r.state.last_visit_time).message;
}

class RedisStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_REDIS();
    setenv("TZ", "CST-8", 1);
    tzset();
    server_ = std::make_unique<RedisServer>();
  }

  // How the store's messages name the server.
  std::string at() const { return "redis at unix:" + server_->socket_path().string(); }

  RedisRateStoreOptions options() const {
    RedisRateStoreOptions o;
    o.url = server_->unix_url();
    o.timeout = 2s;  // generous: sanitizer builds are slow, and no test waits on it
    return o;
  }

  std::string key(const std::string& domain) const { return "siteshelper:rl:v1:{" + domain + "}"; }

  std::unique_ptr<RedisServer> server_;
};

// The conformance table of every store (client clock), on a server of its own per test.
struct ServerAndStore {
  static RedisRateStoreOptions options_for(const RedisServer& server) {
    RedisRateStoreOptions o;
    o.url = server.unix_url();
    o.timeout = 2s;
    return o;
  }
  RedisServer server;
  RedisRateStore store{options_for(server)};
};

std::vector<sites_test::StoreFactory> redis_factories() {
  if (RedisServer::binary().empty()) return {};  // the suite is then not run at all
  return {{"redis", [](const std::filesystem::path&) {
             auto both = std::make_shared<ServerAndStore>();
             return std::shared_ptr<RateStateStore>(both, &both->store);
           }}};
}

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(RateStoreConformance);
INSTANTIATE_TEST_SUITE_P(Redis, RateStoreConformance, ::testing::ValuesIn(redis_factories()),
                         sites_test::store_factory_name);

// The script against the in-process limiter: the same outcome, count, last visit time and
// message at every step of random traces, limits from the edges of int64 included.
TEST_F(RedisStoreTest, MatchesTheInProcessLimiterOnRandomTraces) {
  RedisRateStore store(options());
  std::mt19937_64 random(20240501);
  const std::optional<std::int64_t> limit_pool[] = {
      std::nullopt, 0, 1, -1, 2, 3, 10, 60, kMax, kMin, kMax - 1, kMin + 1};
  auto pick_limit = [&] { return limit_pool[random() % std::size(limit_pool)]; };
  const double steps[] = {0, 0.25, 0.999999, 1, 1.000001, 2, 3, 9.5, 10, 59, 60, 61, -1, -30};
  for (int trace = 0; trace < 300; ++trace) {
    const auto interval = pick_limit(), count = pick_limit(), seconds = pick_limit();
    const RateLimits limits{interval.value_or(0), count.value_or(0), seconds.value_or(0)};
    double now = trace % 7 == 0 ? 0.5 * static_cast<double>(random() % 100) : kMay1At8;
    SiteRateLimiter limiter(interval, count, seconds, [&now] { return now; });
    const std::string domain = "trace-" + std::to_string(trace) + ".example";
    for (int step = 0; step < 24; ++step) {
      now += (random() % 4 == 0) ? static_cast<double>(random() % 200)
                                 : steps[random() % std::size(steps)];
      const Status expected = limiter.check_rate_limit();
      const RateReply got = check(store, domain, limits, now);
      const std::string where = "trace " + std::to_string(trace) + " step " + std::to_string(step) +
                                " limits " + std::to_string(limits.limit_interval) + "/" +
                                std::to_string(limits.limit_count) + "/" +
                                std::to_string(limits.limit_seconds);
      ASSERT_EQ(got.refused_by != RateRule::none, expected.refused) << where;
      ASSERT_EQ(message_for(got, limits), expected.message) << where;
      ASSERT_EQ(got.state.count, limiter.count()) << where;
      ASSERT_EQ(got.state.last_visit_time, limiter.last_visit_time()) << where;
      ASSERT_EQ(got.now, now) << where;
    }
  }
}

TEST_F(RedisStoreTest, PeekAnswersLikeACheckAndWritesNothing) {
  RedisRateStore store(options());
  const RateLimits limits{60, 2, 10};
  EXPECT_EQ(peek(store, "a.example", limits, kMay1At8).refused_by, RateRule::none);
  EXPECT_EQ(server_->run({"EXISTS", key("a.example")}), "0");
  check(store, "a.example", limits, kMay1At8);
  const RateReply early = peek(store, "a.example", limits, kMay1At8 + 5);
  EXPECT_EQ(early.refused_by, RateRule::spacing);
  EXPECT_EQ(early.state.count, 1);
  EXPECT_EQ(peek(store, "a.example", limits, kMay1At8 + 10).refused_by, RateRule::none);
  EXPECT_EQ(check(store, "a.example", limits, kMay1At8 + 10).state.count, 2);
  EXPECT_EQ(peek(store, "a.example", limits, kMay1At8 + 20).refused_by, RateRule::count);
}

TEST_F(RedisStoreTest, RefusalsWriteNothingAndKeysAlwaysExpire) {
  RedisRateStore store(options());
  const std::int64_t edges[] = {kMax, kMin, -1, 0, 1, 86400};
  int domain = 0;
  for (std::int64_t interval : edges) {
    for (std::int64_t count : edges) {
      for (std::int64_t seconds : edges) {
        const RateLimits limits{interval, count, seconds};
        const std::string d = "edge" + std::to_string(domain++);
        for (int i = 0; i < 3; ++i) {
          const std::string before = server_->run({"GET", key(d)});
          const RateReply r = check(store, d, limits, kMay1At8 + i);
          const std::string after = server_->run({"GET", key(d)});
          if (r.refused_by != RateRule::none) {
            EXPECT_EQ(after, before) << d;
            continue;
          }
          const long long ttl = std::stoll(server_->run({"PTTL", key(d)}));
          EXPECT_GT(ttl, 0) << d << " " << interval << "/" << count << "/" << seconds;
          EXPECT_LE(ttl, redis::kRateKeyTtlCap.count()) << d;
        }
      }
    }
  }
}

TEST_F(RedisStoreTest, TheExpiryCoversTheWindowThatCanStillRefuse) {
  RedisRateStore store(options());
  check(store, "ttl.example", {3600, 5, 30}, kMay1At8);
  const long long ttl = std::stoll(server_->run({"PTTL", key("ttl.example")}));
  EXPECT_GT(ttl, 3600 * 1000);
  EXPECT_LE(ttl, 3600 * 1000 + redis::kRateKeyTtlMargin.count());
  // Only the spacing rule on: its window alone.
  check(store, "spacing.example", {0, 5, 30}, kMay1At8);
  const long long spacing_ttl = std::stoll(server_->run({"PTTL", key("spacing.example")}));
  EXPECT_GT(spacing_ttl, 30 * 1000);
  EXPECT_LE(spacing_ttl, 30 * 1000 + redis::kRateKeyTtlMargin.count());
}

TEST_F(RedisStoreTest, ServerClockIsTheDefault) {
  RedisRateStore store(options());
  const double before =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The client's reading is ignored: the server's TIME decides.
  const RateReply r = check_by_server(store, "clock.example", {0, 0, 10});
  EXPECT_EQ(r.refused_by, RateRule::none);
  EXPECT_NEAR(r.now, before, 5.0);
  EXPECT_EQ(r.state.last_visit_time, r.now);
  EXPECT_EQ(check_by_server(store, "clock.example", {0, 0, 10}).refused_by, RateRule::spacing);
}

TEST_F(RedisStoreTest, FloorStateCountsVisitsMadeWithoutTheStore) {
  RedisRateStore store(options());
  const RateLimits limits{3600, 3, 0};
  check(store, "floor.example", limits, kMay1At8);
  // Elsewhere, while the store was away, two more visits filled the run.
  const RateReply r =
      check(store, "floor.example", limits, kMay1At8 + 20, RateState{kMay1At8 + 10, 3});
  EXPECT_EQ(r.refused_by, RateRule::count);
  EXPECT_EQ(r.state.last_visit_time, kMay1At8 + 10);
  // Refused, yet the adopted state was stored, for every other process to see.
  EXPECT_EQ(check(store, "floor.example", limits, kMay1At8 + 30).refused_by, RateRule::count);
  // An older floor that counts no more adds nothing.
  EXPECT_EQ(check(store, "floor.example", limits, kMay1At8 + 40, RateState{kMay1At8, 0})
                .state.last_visit_time,
            kMay1At8 + 10);
}

TEST_F(RedisStoreTest, UnreadableStateIsAnErrorAndIsLeftAlone) {
  RedisRateStore store(options());
  server_->run({"SET", key("bad.example"), "not a state"});
  EXPECT_THAT(
      [&] {
        check(store, "bad.example", {60, 3, 10}, kMay1At8);
      },
      ThrowsWhat<RateStoreUnavailable>(at() + ": ERR siteshelper rate script: unreadable state"));
  EXPECT_EQ(server_->run({"GET", key("bad.example")}), "not a state");
  server_->run({"HSET", key("hash.example"), "t", "1"});
  EXPECT_THAT(
      [&] {
        check(store, "hash.example", {60, 3, 10}, kMay1At8);
      },
      ThrowsWhere<RateStoreUnavailable>(
          at() + ": WRONGTYPE Operation against a key holding the wrong kind of value"));
}

// The script's packed two-rule check, as the store sends it: a mode letter, then interval,
// count, seconds and the clock reading as little-endian doubles.
std::string packed(char letter, double interval, double count, double seconds, double now) {
  std::string out(1, letter);
  for (const double v : {interval, count, seconds, now}) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
  }
  return out;
}

// The packed form of a windowed check: the letter and six doubles (the limits, the reading, the
// cost, the number of windows), then per window its length and count and a kind code.
struct PackedWindow {
  double seconds, count;
  int code;  // 0 every kind, 1 the visit's, k >= 2 the kind in ARGV[k + 1]
};
std::string packed_windows(char letter, const std::vector<double>& numbers,
                           const std::vector<PackedWindow>& windows) {
  std::string out(1, letter);
  auto put = [&out](double v) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
  };
  for (const double v : numbers) put(v);
  for (const PackedWindow& w : windows) {
    put(w.seconds);
    put(w.count);
    out.push_back(static_cast<char>(w.code));
  }
  return out;
}

TEST_F(RedisStoreTest, ScriptChecksItsArgumentsBeforeWriting) {
  const std::string& sha = redis::rate_script_sha1();
  server_->run({"SCRIPT", "LOAD", std::string(redis::rate_script())});
  const std::vector<std::vector<std::string>> bad = {
      {"check", "9223372036854775808", "1", "1", "5", "", ""},
      {"check", "01", "1", "1", "5", "", ""},
      {"check", "1", "-0", "1", "5", "", ""},
      {"check", "1", "1", "1", "inf", "", ""},
      {"check", "1", "1", "1", "0x10", "", ""},
      {"check", "1", "1", "1", "5", "6", ""},
      {"write", "1", "1", "1", "5", "", ""},
      {"check", "1", "1", "1", "5", ""},
  };
  for (const auto& args : bad) {
    std::vector<std::string> argv = {"EVALSHA", sha, "1", key("args.example")};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_EQ(server_->run(argv).substr(0, 4), "ERR:") << args[1] << " " << args[4];
  }
  // The packed form: its length, its letter, limits that are not integers from 0 to 10^15 - 1,
  // and a reading that is not finite.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<std::string, std::string>> bad_packed = {
      {packed('C', 60, 3, 5, 1000).substr(0, 32), "bad arguments"},
      {packed('C', 60, 3, 5, 1000) + " ", "bad arguments"},
      {packed('x', 60, 3, 5, 1000), "bad arguments"},
      {packed('C', -1, 3, 5, 1000), "bad limits"},
      {packed('C', 60, 2.5, 5, 1000), "bad limits"},
      {packed('C', 60, 3, 1e15, 1000), "bad limits"},
      {packed('C', nan, 3, 5, 1000), "bad limits"},
      {packed('C', 60, 3, 5, inf), "bad clock reading"},
      {packed('P', 60, 3, 5, nan), "bad clock reading"},
  };
  for (const auto& [arg, error] : bad_packed) {
    EXPECT_EQ(server_->run({"EVALSHA", sha, "1", key("args.example"), arg}),
              "ERR: ERR siteshelper rate script: " + error)
        << error;
  }
  EXPECT_EQ(server_->run({"EXISTS", key("args.example")}), "0");
  // The packed windowed form, on no state and on a log the lean path would take: its length
  // and letter, the number of windows, the limits, the cost, the reading, each window's
  // numbers and kind code, and the visit's kind.
  const std::string search = "736561726368";
  const std::vector<PackedWindow> one = {{60, 4, 1}};
  const auto head = [](double cost = 1, double n = 1, double seconds = 0) {
    return std::vector<double>{0, 0, seconds, 1000, cost, n};
  };
  const std::vector<std::pair<std::vector<std::string>, std::string>> bad_windowed = {
      {{packed_windows('W', head(), one) + " ", search}, "bad arguments"},
      {{packed_windows('W', head(), {}).substr(0, 48), search}, "bad arguments"},
      {{packed_windows('x', head(), one), search}, "bad arguments"},
      {{packed_windows('W', head(1, 2), one), search}, "bad arguments"},
      {{packed_windows('W', head(1, 0), {}), search}, "bad arguments"},
      {{packed_windows('W', head(1, 1.5), one), search}, "bad arguments"},
      {{packed_windows('W', head(1, 1, -1), one), search}, "bad limits"},
      {{packed_windows('W', head(0), one), search}, "bad visit"},
      {{packed_windows('W', head(2.5), one), search}, "bad visit"},
      {{packed_windows('W', {0, 0, 0, inf, 1, 1}, one), search}, "bad clock reading"},
      {{packed_windows('W', head(), one)}, "bad arguments"},
      {{packed_windows('W', head(), one), "Search"}, "bad visit"},
      {{packed_windows('W', head(), {{0, 4, 1}}), search}, "bad windows"},
      {{packed_windows('W', head(), {{60, 0, 1}}), search}, "bad windows"},
      {{packed_windows('W', head(), {{60.5, 4, 1}}), search}, "bad windows"},
      {{packed_windows('W', head(), {{1e15, 4, 1}}), search}, "bad windows"},
      {{packed_windows('W', head(), {{nan, 4, 1}}), search}, "bad windows"},
      {{packed_windows('W', head(), {{60, 4, 2}}), search}, "bad windows"},
  };
  // A one-kind log as a windowed check writes it.
  server_->run({"EVALSHA", sha, "1", key("log.example"),
                packed_windows('W', {0, 0, 0, 990, 1, 1}, one), search});
  const std::string log = server_->run({"GET", key("log.example")});
  ASSERT_EQ(log.substr(0, 6), "990 0 ");
  for (const auto& [args, error] : bad_windowed) {
    for (const std::string& k : {key("args.example"), key("log.example")}) {
      std::vector<std::string> argv = {"EVALSHA", sha, "1", k};
      argv.insert(argv.end(), args.begin(), args.end());
      EXPECT_EQ(server_->run(argv), "ERR: ERR siteshelper rate script: " + error)
          << error << " " << k;
    }
  }
  EXPECT_EQ(server_->run({"EXISTS", key("args.example")}), "0");
  EXPECT_EQ(server_->run({"GET", key("log.example")}), log);
}

// A windowed check packed, which the script decides on its lean path where it can, against the
// same check in the full form, which it decides on its general one: the same replies, stored
// bytes and expiry at every step of a trace through cuts of the front, appends in place,
// refusals by every rule, peeks, costs above 1, windows of every kind and of other kinds, and
// then a second kind in the log (which the lean path leaves to the general one).
std::string shortest_text(double value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

TEST_F(RedisStoreTest, APackedWindowedCheckActsAsTheFullForm) {
  const std::string& sha = redis::rate_script_sha1();
  server_->run({"SCRIPT", "LOAD", std::string(redis::rate_script())});
  const std::string search = "736561726368", download = "646f776e6c6f6164", other = "6f74686572";
  const std::string packed_key = key("packed.example"), full_key = key("full.example");
  const double gaps[] = {5, 5, 0.25, 5, 12, 30, 1, 3};
  double now = 1714521600;
  for (int step = 0; step < 360; ++step, now += gaps[step % 8]) {
    SCOPED_TRACE("step " + std::to_string(step));
    const bool peek = step % 9 == 4;
    const bool second_kind = step >= 300 && step % 4 == 0;
    const std::string kind = second_kind ? download : search;
    const double cost = step % 11 == 3 ? 2 : 1;
    const double spacing = step >= 200 ? 2 : 0;
    // Windows: 60 s of the visit's kind, 20 minutes of every kind (long enough for cuts of a
    // whole batch), 30 days and 2 minutes of other kinds.
    const std::vector<PackedWindow> windows = {
        {60, 6, 1}, {1200, 400, 0}, {2592000, 25, 2}, {120, 50, 3}};
    const std::string kind2 = second_kind ? search : download;
    const std::vector<std::string> kinds = {"-", kind, kind2, other};  // by kind code
    const std::vector<std::string> packed_argv = {
        "EVALSHA",
        sha,
        "1",
        packed_key,
        packed_windows(peek ? 'V' : 'W', {100000, 1000, spacing, now, cost, 4}, windows),
        kind,
        kind2,
        other};
    std::vector<std::string> full_argv = {"EVALSHA",
                                          sha,
                                          "1",
                                          full_key,
                                          peek ? "peek" : "check",
                                          "100000",
                                          "1000",
                                          spacing == 0 ? "0" : "2",
                                          shortest_text(now),
                                          "",
                                          "",
                                          kind,
                                          std::to_string(static_cast<int>(cost)),
                                          "",
                                          "4"};
    for (const PackedWindow& w : windows) {
      full_argv.insert(full_argv.end(), {std::to_string(static_cast<int>(w.seconds)),
                                         std::to_string(static_cast<int>(w.count)),
                                         kinds[static_cast<std::size_t>(w.code)]});
    }
    const std::string packed_reply = server_->run(packed_argv);
    ASSERT_NE(packed_reply.substr(0, 4), "ERR:") << packed_reply;
    ASSERT_EQ(packed_reply, server_->run(full_argv));
    ASSERT_EQ(server_->run({"GET", packed_key}), server_->run({"GET", full_key}));
    const double ttl_packed = std::stod(server_->run({"PTTL", packed_key}));
    const double ttl_full = std::stod(server_->run({"PTTL", full_key}));
    ASSERT_NEAR(ttl_packed, ttl_full, 1000.0);
  }
  EXPECT_GT(server_->run({"GET", packed_key}).size(), 256u);  // appended to in place
}

// A two-rule check may send its first seven arguments alone, or without a floor state packed
// into one: on every kind of stored state (none, plain, an empty or a paused text history,
// logged visits in either form) it answers, stores and keeps the key as the full form does.
TEST_F(RedisStoreTest, TheShortFormOfATwoRuleCheckActsAsTheFullOne) {
  const std::string& sha = redis::rate_script_sha1();
  server_->run({"SCRIPT", "LOAD", std::string(redis::rate_script())});
  auto eval = [&](const std::string& k, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"EVALSHA", sha, "1", k};
    argv.insert(argv.end(), args.begin(), args.end());
    return server_->run(argv);
  };
  // The one-text reply, "<verdict> <last> <count> <now>", as the table one renders (no history).
  auto as_table = [](std::string reply) {
    if (reply.find('\n') != std::string::npos || reply.starts_with("ERR:")) return reply;
    std::replace(reply.begin(), reply.end(), ' ', '\n');
    return reply + "\n";
  };
  // A binary log, as a check with windows writes it.
  eval(key("seed.example"),
       {"check", "0", "0", "0", "985", "", "", "736561726368", "1", "", "1", "600", "5", "-"});
  const std::string binary = server_->run({"GET", key("seed.example")});
  ASSERT_EQ(binary.substr(0, 5), "985 0");
  const std::vector<std::string> states = {"",
                                           "990 2",
                                           "990 007",
                                           "990 9007199254740993",
                                           "990 2 P 0 0 0 -",
                                           "990 2 P 2000 900 1 -",
                                           "990 2 V 985 1 736561726368",
                                           binary};
  const std::vector<std::vector<std::string>> limits = {
      {"60", "3", "5"},
      {"60", "2", "0"},
      {"0", "0", "20"},
      {"9223372036854775807", "9223372036854775807", "1"}};
  const std::vector<std::vector<std::string>> heads = {
      {"check", "", ""}, {"check", "995", "3"}, {"peek", "", ""}};
  for (const std::string& state : states) {
    for (const auto& l : limits) {
      for (const auto& h : heads) {
        SCOPED_TRACE(state + " | " + l[0] + " " + l[1] + " " + l[2] + " | " + h[0] + " " + h[1]);
        const std::vector<std::string> short_form = {h[0], l[0], l[1], l[2], "1000", h[1], h[2]};
        std::vector<std::string> full_form = short_form;
        full_form.insert(full_form.end(), {"646f776e6c6f6164", "1", "", "0"});
        const std::string full_key = key("full.example"), short_key = key("short.example");
        server_->run({"DEL", full_key, short_key});
        if (!state.empty()) {
          server_->run({"SET", full_key, state, "PX", "600000"});
          server_->run({"SET", short_key, state, "PX", "600000"});
        }
        const std::string full_reply = eval(full_key, full_form);
        EXPECT_NE(full_reply.substr(0, 4), "ERR:");
        EXPECT_EQ(eval(short_key, short_form), full_reply);
        EXPECT_EQ(server_->run({"GET", short_key}), server_->run({"GET", full_key}));
        const long long ttl_full = std::stoll(server_->run({"PTTL", full_key}));
        const long long ttl_short = std::stoll(server_->run({"PTTL", short_key}));
        EXPECT_NEAR(static_cast<double>(ttl_short), static_cast<double>(ttl_full), 1000.0);
        if (!h[1].empty() || l[0].size() > 15) continue;  // no packed form for these
        // The packed form answers in one text, the full form in a table: as read by the store.
        server_->run({"DEL", short_key});
        if (!state.empty()) server_->run({"SET", short_key, state, "PX", "600000"});
        const char letter = h[0] == "check" ? 'C' : 'P';
        const std::string packed_reply = eval(
            short_key, {packed(letter, std::stod(l[0]), std::stod(l[1]), std::stod(l[2]), 1000)});
        EXPECT_EQ(as_table(packed_reply), full_reply);
        EXPECT_EQ(server_->run({"GET", short_key}), server_->run({"GET", full_key}));
        const long long ttl_packed = std::stoll(server_->run({"PTTL", short_key}));
        EXPECT_NEAR(static_cast<double>(ttl_packed), static_cast<double>(ttl_full), 1000.0);
      }
    }
  }
}

TEST_F(RedisStoreTest, RefusesBadInputBeforeSending) {
  RedisRateStore store(options());
  EXPECT_THAT([&] { check(store, std::string(kMaxRedisDomainBytes + 1, 'd'), {}, kMay1At8); },
              ThrowsWhat<std::invalid_argument>("domain longer than 4096 bytes"));
  EXPECT_THAT([&] { check(store, "x", {}, std::numeric_limits<double>::infinity()); },
              ThrowsWhat<std::invalid_argument>("clock reading is not a finite number"));
  EXPECT_EQ(store.redis_counters().calls, 0u);
  RedisRateStoreOptions o = options();
  o.key_namespace = "with space";
  EXPECT_THAT([&] { RedisRateStore{o}; },
              ThrowsWhat<core::ConfigError>(
                  "RATE_LIMIT_NAMESPACE may hold only printable ASCII without spaces"));
  o = options();
  o.timeout = 0ms;
  EXPECT_THAT([&] { RedisRateStore{o}; },
              ThrowsWhat<core::ConfigError>("RATE_LIMIT_TIMEOUT_MS must be from 1 to 60000"));
}

TEST_F(RedisStoreTest, SocketsAreCloseOnExec) {
  RedisRateStore store(options());
  check(store, "exec.example", {}, kMay1At8);
  int sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    ++sockets;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "socket " << fd;
  }
  EXPECT_GE(sockets, 1);
}

TEST_F(RedisStoreTest, NamespacesKeepDeploymentsApart) {
  RedisRateStoreOptions a = options(), b = options();
  b.key_namespace = "staging";
  RedisRateStore first(a), second(b);
  EXPECT_EQ(check(first, "ns.example", {0, 0, 60}, kMay1At8).refused_by, RateRule::none);
  EXPECT_EQ(check(second, "ns.example", {0, 0, 60}, kMay1At8).refused_by, RateRule::none);
  EXPECT_EQ(server_->run({"EXISTS", "staging:rl:v1:{ns.example}"}), "1");
  // Binary-safe: the domain goes into the key byte for byte.
  const std::string odd("a\0b\r\n c", 7);
  EXPECT_EQ(check(first, odd, {0, 0, 60}, kMay1At8).refused_by, RateRule::none);
  EXPECT_EQ(server_->run({"EXISTS", key(odd)}), "1");
}

// A state stored before the keys carried their hash tag is still found: an upgrade in a live
// deployment loses no run. It is read, never written, and expires as it always would.
TEST_F(RedisStoreTest, AStateUnderTheKeyWithoutHashTagIsStillFound) {
  RedisRateStore store(options());
  const std::string legacy = "siteshelper:rl:v1:old.example";
  const double last = kMay1At8 - 5;
  server_->run({"SET", legacy, std::to_string(static_cast<long long>(last)) + " 2", "PX", "60000"});
  const RateLimits limits{3600, 3, 10};
  const RateReply early = check(store, "old.example", limits, kMay1At8);
  EXPECT_EQ(early.refused_by, RateRule::spacing);
  EXPECT_EQ(early.state.count, 2);
  EXPECT_EQ(server_->run({"EXISTS", key("old.example")}), "0");  // a refusal writes nothing
  EXPECT_EQ(peek(store, "old.example", limits, kMay1At8 + 6).state.count, 2);
  const RateReply third = check(store, "old.example", limits, kMay1At8 + 6);
  EXPECT_EQ(third.refused_by, RateRule::none);
  EXPECT_EQ(third.state.count, 3);
  EXPECT_EQ(check(store, "old.example", limits, kMay1At8 + 30).refused_by, RateRule::count);
  // The new key holds the state from then on; the old one is left to its expiry.
  EXPECT_EQ(server_->run({"GET", key("old.example")}), "1714521606 3");
  EXPECT_EQ(server_->run({"GET", legacy}), "1714521595 2");
  EXPECT_GT(std::stoll(server_->run({"PTTL", legacy})), 0);
  // reset() forgets both: the old state must not come back once the new key is gone.
  store.reset("old.example");
  EXPECT_EQ(server_->run({"EXISTS", legacy}), "0");
  EXPECT_EQ(check(store, "old.example", limits, kMay1At8 + 31).state.count, 1);
}

// ---------------------------------------------------------------------------------------
// Restarts, deadlines, signals, passwords

// Polls `done` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// Runs `child` in a forked process with the default SIGPIPE action (so that a SIGPIPE would
// end it) and `parent` meanwhile here; returns the child's wait status.
int in_child(const std::function<int()>& child, const std::function<void()>& parent = {}) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    int code = 99;
    try {
      code = child();
    } catch (...) {
    }
    ::_exit(code);
  }
  if (parent) parent();
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

std::string describe_status(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "exit " + std::to_string(WEXITSTATUS(status));
}

// A key whose history is in the text form that earlier versions wrote: it answers as the pure
// function does with that history, and an allowed check writes it back in the binary form.
TEST_F(RedisStoreTest, AHistoryInTheEarlierTextFormIsReadAndRewritten) {
  RedisRateStore store(options());
  const RateLimits limits{0, 0, 0, make_rate_rules({{60, 2, "search"}, {3600, 3, ""}})};
  const std::string text = "P 900.5 800 1 343239 V 970 1 736561726368 V 990 1 646f776e6c6f6164";
  server_->run({"SET", key("text.example"), "990 0 " + text, "PX", "60000"});
  RateHistory history = decode_history_text(text);
  RateState state{990, 0};
  for (const double now : {1000.0, 1010.0, 1020.0}) {
    SCOPED_TRACE(now);
    const VisitDecision expected = decide_visit(limits, state, history, now, {});
    const RateReply reply = check(store, "text.example", limits, now);
    EXPECT_EQ(reply.refused_by, expected.refused_by);
    EXPECT_EQ(reply.history, history);
    state = expected.state;
    if (now == 1000.0) {
      EXPECT_EQ(server_->run({"GET", key("text.example")}).substr(0, 8), "1000 0 #");
    }
  }
}

// A long log is appended to where it lies: the state's two fields are overwritten when their
// text keeps its length, and the whole state is written again when it does not (the count or the
// time gains a digit) or when it was read from an earlier version's key. At every step the
// answer and the log are the pure function's, and the key holds what a whole write would.
TEST_F(RedisStoreTest, ALongLogIsAppendedToAsAWholeWriteWouldStoreIt) {
  RedisRateStore store(options());
  const RateLimits limits{100000, 1000, 0, make_rate_rules({{3600, 150, ""}, {60, 8, "search"}})};
  const std::string legacy = "siteshelper:rl:v1:append.example";
  RateState state;
  RateHistory history;
  RateRequest request{"append.example", limits, core::RateLimitClock::client, 995.5, std::nullopt};
  for (int step = 0; step < 80; ++step, request.now += step % 3 == 0 ? 7.25 : 5) {
    SCOPED_TRACE("step " + std::to_string(step));
    // Every fifth visit a download, which no window refuses here.
    request.visit = Visit{step % 5 == 0 ? "download" : "search", 1};
    if (step == 60) server_->run({"RENAME", key("append.example"), legacy});
    const VisitDecision expected = decide_visit(limits, state, history, request.now, request.visit);
    const RateReply reply = store.check(request);
    ASSERT_EQ(reply.refused_by, expected.refused_by);
    ASSERT_EQ(reply.state.count, expected.state.count);
    ASSERT_EQ(reply.state.last_visit_time, expected.state.last_visit_time);
    ASSERT_EQ(reply.history, history);
    state = expected.state;
    ASSERT_EQ(server_->run({"GET", key("append.example")}),
              stored_fields(state) + " " + encode_history_binary(history));
    // The run's interval is the longest rule: the key lives that long after the last visit.
    const double pttl = std::stod(server_->run({"PTTL", key("append.example")}));
    const double expiry_ms = (state.last_visit_time + 100000 - request.now) * 1000 + 5000;
    ASSERT_NEAR(pttl, expiry_ms, 60000);
  }
  EXPECT_GT(history.visits.size() * 16, 256u);  // long enough to be appended to in place
}

// A log of one kind is the common case, which the script decides without reading the log into
// tables: its answers, stored log and expiry must be the pure function's, through the front's
// cuts, appends in place, refusals by each rule and peeks between the checks.
TEST_F(RedisStoreTest, ALogOfOneKindIsKeptAsAWholeWriteWouldStoreIt) {
  RedisRateStore store(options());
  const RateLimits limits{100000, 1000, 0, make_rate_rules({{60, 4, ""}, {900, 40, "search"}})};
  const double gaps[] = {5, 5, 0.25, 5, 12, 30, 1};
  RateState state;
  RateHistory history;
  RateRequest request{"one-kind.example", limits, core::RateLimitClock::client, 1714521600,
                      std::nullopt};
  std::size_t longest = 0, refusals = 0;
  for (int step = 0; step < 400; ++step, request.now += gaps[step % 7]) {
    SCOPED_TRACE("step " + std::to_string(step));
    RateState peek_state = state;
    RateHistory peek_history = history;
    const VisitDecision would =
        decide_visit(limits, peek_state, peek_history, request.now, request.visit);
    ASSERT_EQ(store.peek(request).refused_by, would.refused_by);
    const VisitDecision expected = decide_visit(limits, state, history, request.now, request.visit);
    const RateReply reply = store.check(request);
    ASSERT_EQ(reply.refused_by, expected.refused_by);
    ASSERT_EQ(reply.state.count, expected.state.count);
    ASSERT_EQ(reply.state.last_visit_time, expected.state.last_visit_time);
    ASSERT_EQ(reply.history, history);
    state = expected.state;
    // Cuts keep the running totals where they were: the log read back, not its bytes.
    const std::string stored = server_->run({"GET", key("one-kind.example")});
    const std::string fields = stored_fields(state) + " ";
    ASSERT_EQ(stored.substr(0, fields.size()), fields);
    ASSERT_EQ(decode_history(std::string_view(stored).substr(fields.size())), history);
    if (expected.refused_by == RateRule::none) {
      const double pttl = std::stod(server_->run({"PTTL", key("one-kind.example")}));
      ASSERT_NEAR(pttl, 100000 * 1000 + 5000, 2000);
    } else {
      ++refusals;
    }
    longest = std::max(longest, history.visits.size());
  }
  EXPECT_GT(longest * 12, 256u);  // long enough to be appended to in place
  EXPECT_GT(refusals, 100u);
}

TEST_F(RedisStoreTest, SurvivesARestartAndReloadsTheScript) {
  RedisRateStore store(options());
  const RateLimits limits{0, 0, 1};
  ASSERT_EQ(check(store, "restart.example", limits, kMay1At8).refused_by, RateRule::none);
  server_->kill_hard();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THAT(
      [&] { check(store, "restart.example", limits, kMay1At8 + 1); },
      ThrowsWhat<RateStoreUnavailable>("cannot connect to " + at() + ": Connection refused"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s + 500ms);
  server_->start();
  // Fresh server: the state is gone (no persistence here) and the script cache is empty.
  const RateReply r = check(store, "restart.example", limits, kMay1At8 + 2);
  EXPECT_EQ(r.refused_by, RateRule::none);
  EXPECT_GE(store.redis_counters().script_reloads, 1u);
  EXPECT_GE(store.redis_counters().failures, 1u);
  server_->run({"SCRIPT", "FLUSH"});
  EXPECT_EQ(check(store, "restart.example", limits, kMay1At8 + 4).refused_by, RateRule::none);
  EXPECT_GE(store.redis_counters().script_reloads, 2u);
}

TEST(RedisStorePersistence, WithAppendOnlyARestartKeepsTheRun) {
  SKIP_WITHOUT_REDIS();
  RedisServer server(
      RedisServer::Options{.tcp = false,
                           .password = "",
                           .extra = {"--appendonly", "yes", "--appendfsync", "always"},
                           .sentinel_monitor = ""});
  RedisRateStoreOptions o;
  o.url = server.unix_url();
  o.timeout = 2s;
  RedisRateStore store(o);
  ASSERT_EQ(check(store, "aof.example", {0, 0, 3600}, kMay1At8).refused_by, RateRule::none);
  server.kill_hard();
  server.start();
  const RateReply after = check(store, "aof.example", {0, 0, 3600}, kMay1At8 + 10);
  EXPECT_EQ(after.refused_by, RateRule::spacing);
  EXPECT_EQ(after.state.last_visit_time, kMay1At8);
}

// A primary that may not write without a replica (min-replicas-to-write): refusals, which
// write nothing, still answer; an allowed visit fails plainly and records nothing.
TEST_F(RedisStoreTest, APrimaryThatRefusesWritesStillAnswersRefusals) {
  RedisRateStore store(options());
  const RateLimits limits{0, 0, 10};
  ASSERT_EQ(check(store, "norepl.example", limits, kMay1At8).refused_by, RateRule::none);
  server_->run({"CONFIG", "SET", "min-replicas-to-write", "1"});
  EXPECT_EQ(check(store, "norepl.example", limits, kMay1At8 + 5).refused_by, RateRule::spacing);
  try {
    check(store, "norepl.example", limits, kMay1At8 + 20);
    ADD_FAILURE() << "the visit was recorded without a replica";
  } catch (const RateStoreUnavailable& e) {
    EXPECT_NE(std::string(e.what()).find("NOREPLICAS"), std::string::npos) << e.what();
  }
  server_->run({"CONFIG", "SET", "min-replicas-to-write", "0"});
  EXPECT_EQ(peek(store, "norepl.example", limits, kMay1At8 + 20).state.last_visit_time, kMay1At8);
}

// Threads keep checking while the server is killed and started again under them: every
// check answers or fails plainly within its deadline, and checks succeed again afterwards.
TEST_F(RedisStoreTest, KilledAndRestartedWhileChecksRun) {
  RedisRateStoreOptions o = options();
  o.timeout = 200ms;
  RedisRateStore store(o);
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, failed{0}, other{0};
  std::atomic<std::int64_t> slowest_us{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i) {
        const auto started = std::chrono::steady_clock::now();
        try {
          check(store, "midrun" + std::to_string(t), {0, 0, 0}, kMay1At8 + i);
          answered.fetch_add(1);
        } catch (const RateStoreUnavailable&) {
          failed.fetch_add(1);
        } catch (...) {
          other.fetch_add(1);
        }
        const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::steady_clock::now() - started)
                              .count();
        std::int64_t seen = slowest_us.load();
        while (took > seen && !slowest_us.compare_exchange_weak(seen, took)) {
        }
      }
    });
  }
  std::this_thread::sleep_for(100ms);
  server_->kill_hard();
  std::this_thread::sleep_for(300ms);
  server_->start();
  const int before = answered.load();
  const bool recovered = eventually([&] { return answered.load() > before + 20; }, 5s);
  stop = true;
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(recovered);
  EXPECT_GT(failed.load(), 0);
  EXPECT_EQ(other.load(), 0);
  // One deadline, plus room for a loaded machine; never a hang.
  EXPECT_LT(slowest_us.load(), 200000 + 400000);
}

TEST_F(RedisStoreTest, AStalledServerCostsOneDeadline) {
  RedisRateStoreOptions o = options();
  o.timeout = 150ms;
  RedisRateStore store(o);
  ASSERT_EQ(check(store, "stall.example", {}, kMay1At8).refused_by, RateRule::none);
  ::kill(server_->pid(), SIGSTOP);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THAT([&] { check(store, "stall.example", {}, kMay1At8 + 1); },
              ThrowsWhat<RateStoreUnavailable>(at() + ": timed out waiting for a reply"));
  const auto took = std::chrono::steady_clock::now() - started;
  ::kill(server_->pid(), SIGCONT);
  EXPECT_GE(took, 140ms);
  EXPECT_LT(took, 1s);
  // The timed-out connection was dropped: its late reply cannot answer the next check.
  EXPECT_EQ(check(store, "stall.example", {0, 0, 100}, kMay1At8 + 2).state.last_visit_time,
            kMay1At8 + 1);
}

TEST(RedisConnection, SendToAClosedPeerGivesAnErrorNotSigpipe) {
  sites_test::TempDir dir;
  const std::string path = (dir / "fake.sock").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  redis::RedisEndpoint endpoint;
  endpoint.is_unix = true;
  endpoint.path = path;
  const int status = in_child([&] {
    try {
      redis::RedisConnection connection(endpoint, redis::SteadyClock::now() + 2s);
      ::close(::accept(listener, nullptr, nullptr));  // the peer goes away at once
      const std::string big(256 * 1024, 'x');
      const std::string_view argv[] = {"SET", "k", big};
      connection.command(argv, redis::SteadyClock::now() + 2s);
    } catch (const redis::RedisIoError& e) {
      return e.kind() == redis::RedisIoError::Kind::closed ? 0 : 2;
    }
    return 1;
  });
  ::close(listener);
  EXPECT_EQ(describe_status(status), "exit 0");
}

TEST_F(RedisStoreTest, AProcessThatKeepsSigpipeSurvivesTheServerDying) {
  RedisRateStore store(options());
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const int status = in_child(
      [&] {
        check(store, "pipe.example", {}, kMay1At8);
        char byte = 1;
        // Hand over to the parent, which takes the server away under the open connection.
        if (::write(ready[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) return 4;
        for (int i = 0; i < 20; ++i) {
          try {
            check(store, "pipe.example", {}, kMay1At8 + i);
            return 5;  // no server: a check cannot succeed
          } catch (const RateStoreUnavailable&) {
          }
        }
        return 0;
      },
      [&] {
        char byte = 0;
        // Without its own write end, a child that dies before handing over ends the read.
        ::close(ready[1]);
        ready[1] = -1;
        if (::read(ready[0], &byte, 1) == 1) server_->kill_hard();
        if (::write(go[1], &byte, 1) != 1) ADD_FAILURE() << "pipe";
      });
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
  EXPECT_EQ(describe_status(status), "exit 0");
}

TEST(RedisStorePassword, NeverInAnError) {
  SKIP_WITHOUT_REDIS();
  RedisServer server(RedisServer::Options{
      .tcp = false, .password = "right-horse", .extra = {}, .sentinel_monitor = ""});
  const std::string wrong = "hunter2-WRONG";
  auto message_of = [](const RedisRateStoreOptions& o) -> std::string {
    try {
      RedisRateStore store(o);
      check(store, "pw.example", {}, kMay1At8);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  };
  RedisRateStoreOptions o;
  o.url = "unix://:" + wrong + "@" + server.socket_path().string();
  o.timeout = 2s;
  std::string error = message_of(o);
  EXPECT_NE(error.find("authentication"), std::string::npos) << error;
  EXPECT_EQ(error.find(wrong), std::string::npos) << error;

  o.url = server.unix_url();
  o.password = wrong;
  error = message_of(o);
  EXPECT_EQ(error.find(wrong), std::string::npos) << error;

  o.password = "right-horse";
  EXPECT_EQ(message_of(o), "");
  o.url = "unix://:right-horse@" + server.socket_path().string();
  o.password.reset();
  EXPECT_EQ(message_of(o), "");

  // Unreachable, with the password in the URL.
  o.url = "redis://:" + wrong + "@127.0.0.1:" + std::to_string(sites_test::free_loopback_port());
  error = message_of(o);
  EXPECT_NE(error.find("cannot connect"), std::string::npos) << error;
  EXPECT_EQ(error.find(wrong), std::string::npos) << error;
}

// ---------------------------------------------------------------------------------------
// sitesctl on the settings

struct ToolRun {
  int status;
  std::string out;
};

// Runs sitesctl with `env` (NAME=VALUE entries) and nothing else of this process's
// environment, in a private home with the sample setup; out holds stdout, then stderr.
ToolRun sitesctl(const sites_test::TempDir& home, const std::vector<std::string>& env,
                 const std::vector<std::string>& args) {
  sites_test::Program program;
  program.path = std::string(SITES_BINARY_DIR) + "/sitesctl/sitesctl";
  program.args = args;
  program.env = {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home / "data").string(),
                 "XDG_CONFIG_HOME=" + (home / "config").string()};
  for (const std::string& entry : sites_test::sanitizer_env()) program.env.push_back(entry);
  program.env.insert(program.env.end(), env.begin(), env.end());
  const sites_test::ProgramRun run = sites_test::run_program(program);
  return {run.status, run.out + run.err};
}

TEST(RedisSitesctl, TwoRunsShareTheLimitsThroughTheSettings) {
  SKIP_WITHOUT_REDIS();
  if (::access((std::string(SITES_BINARY_DIR) + "/sitesctl/sitesctl").c_str(), X_OK) != 0) {
    GTEST_SKIP() << "sitesctl is not built";
  }
  const std::string password = "tool-SECRET-pw";
  RedisServer server(RedisServer::Options{
      .tcp = false, .password = password, .extra = {}, .sentinel_monitor = ""});
  sites_test::TempDir home;
  ASSERT_EQ(sitesctl(home, {}, {"init", "--samples"}).status, 0);
  sites_test::write_file(home / "redis.pw", password + "\n");
  std::filesystem::permissions(
      home / "redis.pw", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::vector<std::string> env = {
      "RATE_LIMIT_BACKEND=redis", "RATE_LIMIT_REDIS_URL=" + server.unix_url(),
      "RATE_LIMIT_REDIS_PASSWORD_FILE=" + (home / "redis.pw").string(),
      "RATE_LIMIT_ON_ERROR=raise"};
  // books.example.org keeps 5 s between visits: the second run, a new process, is refused.
  const ToolRun first = sitesctl(home, env, {"check", "--json", "books.example.org"});
  ASSERT_EQ(first.status, 0) << first.out;
  EXPECT_NE(first.out.find("\"refused\": false"), std::string::npos) << first.out;
  const ToolRun second = sitesctl(home, env, {"check", "--json", "books.example.org"});
  EXPECT_NE(second.out.find("\"refused\": true"), std::string::npos) << second.out;
  EXPECT_NE(second.out.find("访问间隔不得小于 5 秒"), std::string::npos) << second.out;

  // A wrong password: a clear failure that does not show it.
  sites_test::write_file(home / "redis.pw", "wrong-SECRET-pw\n");
  const ToolRun refused = sitesctl(home, env, {"check", "books.example.org"});
  EXPECT_NE(refused.status, 0) << refused.out;
  EXPECT_NE(refused.out.find("authentication"), std::string::npos) << refused.out;
  EXPECT_EQ(refused.out.find("SECRET"), std::string::npos) << refused.out;
}

// ---------------------------------------------------------------------------------------
// Failover

bool has_role(const RedisServer& server, const std::string& role) {
  return server.run({"ROLE"}).substr(0, role.size()) == role;
}

bool link_up(const RedisServer& replica) {
  return replica.run({"INFO", "replication"}).find("master_link_status:up") != std::string::npos;
}

RedisServer::Options replica_of(const RedisServer& primary) {
  RedisServer::Options o;
  o.tcp = true;
  o.extra = {"--replicaof", "127.0.0.1", std::to_string(primary.port())};
  return o;
}

// Two checks before the failover and two after: the state must carry over (a run of 3).
void expect_run_carries_over(RedisRateStore& store, const std::function<void()>& fail_over) {
  const RateLimits limits{3600, 3, 0};
  ASSERT_EQ(check(store, "failover.example", limits, kMay1At8).state.count, 1);
  ASSERT_EQ(check(store, "failover.example", limits, kMay1At8 + 1).state.count, 2);
  fail_over();
  const RateReply third = check(store, "failover.example", limits, kMay1At8 + 2);
  EXPECT_EQ(third.refused_by, RateRule::none);
  EXPECT_EQ(third.state.count, 3);
  EXPECT_EQ(check(store, "failover.example", limits, kMay1At8 + 3).refused_by, RateRule::count);
  EXPECT_GE(store.redis_counters().rediscoveries, 1u);
}

TEST(RedisFailover, AnEndpointListFollowsThePrimary) {
  SKIP_WITHOUT_REDIS();
  RedisServer primary(
      RedisServer::Options{.tcp = true, .password = "", .extra = {}, .sentinel_monitor = ""});
  RedisServer replica(replica_of(primary));
  ASSERT_TRUE(eventually([&] { return link_up(replica); }));
  RedisRateStoreOptions o;
  o.url = primary.tcp_url() + ",127.0.0.1:" + std::to_string(replica.port());
  o.timeout = 2s;
  RedisRateStore store(o);
  expect_run_carries_over(store, [&] {
    // A coordinated failover: writes pause until the replica has caught up, then the roles
    // swap. The store's pooled connection still points at the old primary.
    ASSERT_EQ(primary.run({"FAILOVER"}), "OK");
    ASSERT_TRUE(
        eventually([&] { return has_role(replica, "master") && has_role(primary, "slave"); }));
  });
}

TEST(RedisFailover, SentinelsFindTheNewPrimaryAfterACrash) {
  SKIP_WITHOUT_REDIS();
  RedisServer primary(
      RedisServer::Options{.tcp = true, .password = "", .extra = {}, .sentinel_monitor = ""});
  RedisServer replica(replica_of(primary));
  RedisServer::Options watch;
  watch.sentinel_monitor = "sites 127.0.0.1 " + std::to_string(primary.port()) + " 1";
  RedisServer sentinel(watch);
  ASSERT_TRUE(eventually([&] { return link_up(replica); }));
  RedisRateStoreOptions o;
  o.url = "redis-sentinel://127.0.0.1:" + std::to_string(sentinel.port()) + "/sites";
  o.timeout = 2s;
  RedisRateStore store(o);
  expect_run_carries_over(store, [&] {
    const std::string key = "siteshelper:rl:v1:{failover.example}";
    ASSERT_TRUE(eventually([&] { return replica.run({"GET", key}) != "(nil)"; }));
    // The Sentinel promotes only a replica it has heard from itself.
    ASSERT_TRUE(eventually([&] {
      return sentinel.run({"SENTINEL", "replicas", "sites"}).find("flags\nslave\n") !=
             std::string::npos;
    }));
    primary.kill_hard();
    const std::string promoted = "127.0.0.1\n" + std::to_string(replica.port());
    ASSERT_TRUE(eventually([&] {
      return sentinel.run({"SENTINEL", "get-master-addr-by-name", "sites"}) == promoted &&
             has_role(replica, "master");
    }));
  });
}

// ---------------------------------------------------------------------------------------
// Processes, threads, fork

struct Visit {
  double at;
};

// Forks `children` processes that check one site through `store` until `until` (steady
// clock) and report the server times of their allowed visits through a pipe.
std::vector<double> hammer(RedisRateStore& store, const RateLimits& limits, int children,
                           std::chrono::milliseconds run_for) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  std::vector<pid_t> pids;
  for (int i = 0; i < children; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      const auto until = std::chrono::steady_clock::now() + run_for;
      while (std::chrono::steady_clock::now() < until) {
        try {
          const RateReply r = check_by_server(store, "shared.example", limits);
          if (r.refused_by == RateRule::none) {
            const Visit v{r.now};
            if (::write(fds[1], &v, sizeof v) != sizeof v) ::_exit(4);
          }
        } catch (const RateStoreUnavailable&) {
          ::_exit(5);
        }
      }
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  ::close(fds[1]);
  std::vector<double> visits;
  Visit v{};
  while (::read(fds[0], &v, sizeof v) == sizeof v) visits.push_back(v.at);
  ::close(fds[0]);
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
  std::sort(visits.begin(), visits.end());
  return visits;
}

TEST_F(RedisStoreTest, EightProcessesShareOneRun) {
  RedisRateStore store(options());
  // A check in the parent first: the children inherit a pool with an open connection and
  // must not use it.
  store.peek({"other.example", {}, core::RateLimitClock::server, 0, std::nullopt});
  const auto visits = hammer(store, {3600, 5, 0}, 8, 800ms);
  EXPECT_EQ(visits.size(), 5u);
}

TEST_F(RedisStoreTest, EightProcessesKeepTheSpacing) {
  RedisRateStore store(options());
  const auto visits = hammer(store, {0, 0, 1}, 8, 2500ms);
  ASSERT_GE(visits.size(), 2u);
  for (std::size_t i = 1; i < visits.size(); ++i) EXPECT_GE(visits[i] - visits[i - 1], 1.0);
}

TEST_F(RedisStoreTest, ParentAndChildAfterForkEachUseTheirOwnConnections) {
  RedisRateStore store(options());
  ASSERT_EQ(check(store, "fork.example", {0, 0, 0}, kMay1At8).refused_by, RateRule::none);
  // Both sides check at once; shared sockets would mix up the replies.
  const int status = in_child(
      [&] {
        for (int i = 0; i < 50; ++i) {
          if (check(store, "fork.child", {}, kMay1At8 + i).state.last_visit_time != kMay1At8 + i) {
            return 1;
          }
        }
        return 0;
      },
      [&] {
        for (int i = 0; i < 50; ++i) {
          EXPECT_EQ(check(store, "fork.parent", {}, kMay1At8 + i).state.last_visit_time,
                    kMay1At8 + i);
        }
      });
  EXPECT_EQ(describe_status(status), "exit 0");
}

// A child that drops the store it inherited, unused, and exits normally: the inherited pool
// stays reachable (a leak checker at exit finds nothing) and the parent's store still works.
TEST_F(RedisStoreTest, AChildMayDropAnInheritedStore) {
  auto store = std::make_unique<RedisRateStore>(options());
  check(*store, "drop.example", {}, kMay1At8);
  const int status = in_child([&]() -> int {
    store.reset();
    std::exit(0);  // runs the exit-time checks that _exit would skip
  });
  EXPECT_EQ(describe_status(status), "exit 0");
  EXPECT_EQ(check(*store, "drop.example", {}, kMay1At8 + 1).refused_by, RateRule::none);
}

TEST_F(RedisStoreTest, ManyThreadsThroughOnePool) {
  RedisRateStoreOptions o = options();
  o.pool_size = 3;
  RedisRateStore store(o);
  std::atomic<int> allowed{0}, errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        try {
          // One shared site with a run of 7, and one site per thread with no rule.
          if (check(store, "threads.example", {3600, 7, 0}, kMay1At8 + i).refused_by ==
              RateRule::none) {
            allowed.fetch_add(1);
          }
          check(store, "thread" + std::to_string(t), {}, kMay1At8 + i);
        } catch (const RateStoreUnavailable&) {
          errors.fetch_add(1);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(allowed.load(), 7);
  EXPECT_LE(store.redis_counters().connects, 3u);
}

}  // namespace
}  // namespace siteshelper::helper::sites
