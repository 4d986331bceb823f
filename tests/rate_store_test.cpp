// The state stores of this module against the conformance table, and what is particular to
// each: the SQLite file's mode, layout, the files it refuses and sharing between handles.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/db/sqlite_internal.h"
#include "app/helper/sites/rate/memory_rate_store.h"
#include "app/helper/sites/rate/rate_history_codec_internal.h"
#include "app/helper/sites/rate/sqlite_rate_store.h"
#include "tests/support/errors.h"
#include "tests/support/files.h"
#include "tests/support/rate_store_conformance.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using sites_test::RateStoreConformance;
using sites_test::StoreFactory;
using sites_test::ThrowsWhat;
using sites_test::write_sqlite_file;
using siteshelper::helper::sites::MemoryRateStore;
using siteshelper::helper::sites::RateStoreUnavailable;
using siteshelper::helper::sites::SqliteRateStore;

INSTANTIATE_TEST_SUITE_P(
    Stores, RateStoreConformance,
    ::testing::Values(StoreFactory{"memory",
                                   [](const std::filesystem::path&) {
                                     return std::make_shared<MemoryRateStore>();
                                   }},
                      StoreFactory{"sqlite",
                                   [](const std::filesystem::path& dir) {
                                     return std::make_shared<SqliteRateStore>(dir / "ratelimit.db");
                                   }}),
    sites_test::store_factory_name);

// The file holds every site's visits: private whatever the umask, and so is every directory
// made on the way to it.
TEST(SqliteRateStoreFiles, PrivateUnderAnyUmask) {
  sites_test::TempDir home;
  const std::filesystem::path file = home.path() / "new" / "deeper" / "ratelimit.db";
  const mode_t saved = ::umask(0);
  { const SqliteRateStore store(file); }
  ::umask(saved);
  EXPECT_EQ(sites_test::file_mode(file), 0600u);
  EXPECT_EQ(sites_test::file_mode(file.parent_path()), 0700u);
  EXPECT_EQ(sites_test::file_mode(file.parent_path().parent_path()), 0700u);
}

// A rate store as another user would leave it for a victim in a shared directory: a row that
// blocks the site until 2100, and a mode that lets anyone rewrite it.
void crafted_store(const fs::path& file, unsigned mode) {
  { const SqliteRateStore store(file); }
  siteshelper::db::sqlite::Connection(file).exec(
      "INSERT INTO rate_state (domain, last_visit_time, count) "
      "VALUES ('victim.example', 4102444800, 1)");
  fs::permissions(file, static_cast<fs::perms>(mode));
}

struct RefusedFile {
  const char* label;
  void (*prepare)(const fs::path& file);
  // NAME stands for the store's quoted path.
  std::string message;
};

// What is not a rate store, or is one that someone else could have written, is refused when
// the store is built, with what to do about it, and left as it was.
TEST(SqliteRateStoreFiles, RefusesFilesThatAreNotItsOwnAndLeavesThemUntouched) {
  sites_test::TempDir dir;
  std::vector<RefusedFile> cases = {
      {"text", [](const fs::path& f) { sites_test::write_file(f, std::string(8192, 'x')); },
       "NAME: file is not a database"},
      {"newer layout", [](const fs::path& f) { write_sqlite_file(f, "PRAGMA user_version = 2"); },
       "NAME was written by a newer version (layout 2); it was left untouched"},
      {"another program's database",
       [](const fs::path& f) {
         write_sqlite_file(f, "CREATE TABLE visits (x); INSERT INTO visits VALUES (1)");
       },
       "NAME is an SQLite database of some other program (it has tables but no layout version); "
       "it was left untouched"},
      {"world-writable, with a crafted row", [](const fs::path& f) { crafted_store(f, 0666); },
       "NAME can be written by others (mode 0666); make it private with: chmod 600 NAME"},
      {"group-writable", [](const fs::path& f) { crafted_store(f, 0620); },
       "NAME can be written by others (mode 0620); make it private with: chmod 600 NAME"},
      {"empty, readable by others",
       [](const fs::path& f) {
         sites_test::write_file(f, "");
         fs::permissions(f, static_cast<fs::perms>(0644));
       },
       "NAME is an empty file that this program did not make (mode 0644); remove it to start a "
       "new store"},
  };
  if (::geteuid() == 0) {
    cases.push_back({"owned by another user",
                     [](const fs::path& f) {
                       crafted_store(f, 0600);
                       ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
                     },
                     "NAME is owned by uid 65534, not by you (uid 0); if it is yours, chown it "
                     "to yourself, else remove it"});
  }
  for (const RefusedFile& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path file = dir / (std::string(c.label) + ".db");
    c.prepare(file);
    const std::string before = sites_test::read_file(file);
    std::string message = "sqlite rate limit store " + c.message;
    for (std::size_t at; (at = message.find("NAME")) != std::string::npos;) {
      message.replace(at, 4, "\"" + file.string() + "\"");
    }
    EXPECT_THAT([&] { SqliteRateStore store(file); }, ThrowsWhat<RateStoreUnavailable>(message));
    EXPECT_TRUE(sites_test::read_file(file) == before) << "the file was changed";
  }
  const fs::path directory = dir / "a directory";
  fs::create_directory(directory);
  EXPECT_THAT([&] { SqliteRateStore store(directory); },
              ThrowsWhat<RateStoreUnavailable>("sqlite rate limit store \"" + directory.string() +
                                               "\": not a regular file"));
}

}  // namespace

// A file written before the history column existed: its rows answer as before, it gains the
// column when opened, and a writer that knows only the first two columns keeps working on it.
TEST(SqliteRateStoreFiles, AFileWithoutTheHistoryColumnIsMigratedInPlace) {
  using namespace siteshelper::helper::sites;
  sites_test::TempDir dir;
  const fs::path file = dir / "ratelimit.db";
  ::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0600));
  {
    siteshelper::db::sqlite::Connection old(file);
    old.exec(
        "PRAGMA journal_mode = WAL; CREATE TABLE rate_state (domain TEXT PRIMARY KEY NOT NULL, "
        "last_visit_time REAL NOT NULL, count INTEGER NOT NULL) STRICT, WITHOUT ROWID; "
        "INSERT INTO rate_state VALUES ('old.example', 1000, 2); PRAGMA user_version = 1");
  }
  ::chmod(file.c_str(), 0600);
  SqliteRateStore store(file);
  const RateLimits limits{3600, 3, 0};
  RateRequest request{"old.example", limits, siteshelper::core::RateLimitClock::client, 1010,
                      std::nullopt};
  EXPECT_EQ(store.peek(request).state, (RateState{1000, 2}));
  EXPECT_EQ(store.check(request).state, (RateState{1010, 3}));
  EXPECT_EQ(store.check(request).refused_by, RateRule::count);
  ASSERT_TRUE(
      store
          .penalize(
              {"old.example", siteshelper::core::RateLimitClock::client, 1010, 2000, "429", {}})
          .paused);
  // The earlier program's own upsert leaves the pause where it is.
  siteshelper::db::sqlite::Connection(file).exec(
      "INSERT INTO rate_state (domain, last_visit_time, count) VALUES ('old.example', 1500, 0) "
      "ON CONFLICT (domain) DO UPDATE SET last_visit_time = excluded.last_visit_time, "
      "count = excluded.count");
  request.now = 1600;
  const RateReply reply = store.check(request);
  EXPECT_EQ(reply.refused_by, RateRule::pause);
  EXPECT_EQ(reply.state, (RateState{1500, 0}));
}

// A file as earlier versions left it: a table WITHOUT ROWID, a history in the text form. It is
// rebuilt in place as a table with rowids (so that a long row fits on its page), its row
// answers as the pure function does with that history, and an allowed check writes the history
// back in the compact form.
TEST(SqliteRateStoreFiles, AFileOfTheEarlierFormsIsReadAndRewritten) {
  using namespace siteshelper::helper::sites;
  sites_test::TempDir dir;
  const fs::path file = dir / "ratelimit.db";
  const RateLimits limits{0, 0, 0, make_rate_rules({{60, 2, "search"}, {3600, 3, ""}})};
  RateRequest request{"text.example", limits, siteshelper::core::RateLimitClock::client, 1000,
                      std::nullopt};
  const std::string text = "P 900.5 800 1 343239 V 970 1 736561726368 V 990 1 646f776e6c6f6164";
  ::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0600));
  siteshelper::db::sqlite::Connection(file).exec(
      "PRAGMA journal_mode = WAL; CREATE TABLE rate_state (domain TEXT PRIMARY KEY NOT NULL, "
      "last_visit_time REAL NOT NULL, count INTEGER NOT NULL, history TEXT) STRICT, WITHOUT "
      "ROWID; INSERT INTO rate_state VALUES ('text.example', 990, 0, '" +
      text + "'); PRAGMA user_version = 1");
  ::chmod(file.c_str(), 0600);
  SqliteRateStore store(file);
  {
    siteshelper::db::sqlite::Connection c(file);
    siteshelper::db::sqlite::Statement s =
        c.prepare("SELECT sql FROM sqlite_schema WHERE name = 'rate_state'");
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.column_text(0).find("WITHOUT ROWID"), std::string::npos);
  }
  RateHistory history = decode_history_text(text);
  RateState state{990, 0};
  auto read_column = [&] {
    siteshelper::db::sqlite::Connection c(file);
    siteshelper::db::sqlite::Statement s = c.prepare("SELECT history FROM rate_state");
    return s.step() ? s.column_text(0) : std::string();
  };
  for (const double now : {1000.0, 1010.0, 1020.0}) {
    SCOPED_TRACE(now);
    request.now = now;
    const VisitDecision expected = decide_visit(limits, state, history, now, {});
    const RateReply reply = store.check(request);
    EXPECT_EQ(reply.refused_by, expected.refused_by);
    EXPECT_EQ(reply.history, history);
    state = expected.state;
    if (now == 1000.0) {
      EXPECT_EQ(read_column().front(), '~');
    }
  }
  EXPECT_EQ(decode_history(read_column()), history);
}

// Two handles on one file take turns on a site with a long log, mixing kinds, a pause and a
// reset: each answers from the row as the other left it (a handle keeps the histories it
// decoded, and must never answer from one the row no longer holds).
TEST(SqliteRateStoreFiles, HandlesTakingTurnsAnswerFromTheRowAsTheOtherLeftIt) {
  using namespace siteshelper::helper::sites;
  sites_test::TempDir dir;
  SqliteRateStore first(dir / "ratelimit.db");
  SqliteRateStore second(dir / "ratelimit.db");
  const RateLimits limits{0, 0, 0,
                          make_rate_rules({{60, 4, "search"}, {600, 15, ""}, {3600, 3, "grab"}})};
  RateRequest request{"turns.example", limits, siteshelper::core::RateLimitClock::client, 1000,
                      std::nullopt};
  RateState state;
  RateHistory history;
  for (int i = 0; i < 120; ++i) {
    SCOPED_TRACE(i);
    SqliteRateStore& store = (i % 3 == 0) ? second : first;
    request.now = 1000 + 20.0 * i;
    request.visit = Visit{i % 7 == 3 ? "grab" : "search", 1};
    if (i == 50 || i == 51) {  // the second report falls within the first's pause
      const PenaltyRequest penalty{
          request.domain, request.clock, request.now, request.now + 45, "busy", {}, nullptr};
      store.penalize(penalty);
      apply_penalty(history, request.now, request.now + 45, "busy", {});
    }
    if (i == 90) {
      store.reset(request.domain);
      state = {};
      history = {};
    }
    const VisitDecision expected = decide_visit(limits, state, history, request.now, request.visit);
    const RateReply reply = store.check(request);
    ASSERT_EQ(reply.refused_by, expected.refused_by);
    ASSERT_EQ(reply.state, expected.state);
    ASSERT_EQ(reply.history, history);
    state = expected.state;
  }
}
