// Many processes and threads on one site's limits: with the SQLite store the limits hold for
// all of them together, with each process's own limiters they hold per process only (why the
// stores exist). Also processes killed while they hold the store's write lock, a child after
// fork(), and many threads through each store (run under ThreadSanitizer too).
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/db/site_store.h"
#include "app/helper/sites/rate/memory_rate_store.h"
#include "app/helper/sites/rate/sqlite_rate_store.h"
#include "app/helper/sites/site_rate_limiter.h"
#include "app/helper/sites/sites_helper.h"
#include "app/utils/pickle/pickle.h"
#include "tests/support/children.h"
#include "tests/support/forked.h"
#include "tests/support/keys.h"
#include "tests/support/sites.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using sites_test::TempDir;
using siteshelper::core::RateLimitClock;
using siteshelper::db::Site;
using siteshelper::helper::sites::MemoryRateStore;
using siteshelper::helper::sites::RateLimits;
using siteshelper::helper::sites::RateRequest;
using siteshelper::helper::sites::RateStateStore;
using siteshelper::helper::sites::SitesHelper;
using siteshelper::helper::sites::SitesHelperOptions;
using siteshelper::helper::sites::SqliteRateStore;

constexpr int kProcesses = 8;
constexpr const char* kDomain = "busy.example";

// A helper as each worker of a host builds it: the one site, and the given state store
// (none: the helper's own limiters).
std::unique_ptr<SitesHelper> worker_helper(const fs::path& dir, RateLimits limits,
                                           std::shared_ptr<RateStateStore> store) {
  sites_test::write_file(dir / "inner" / "sites" / "user.sites.bin", "sealed");
  auto settings = std::make_shared<siteshelper::core::Settings>();
  settings->CONFIG_DIR = dir / "data";
  settings->INNER_CONFIG_PATH = dir / "inner";
  settings->set_site_definition_key(sites_test::kTestKey, "test");
  Site site;
  site.domain = kDomain;
  site.limit_interval = limits.limit_interval;
  site.limit_count = limits.limit_count;
  site.limit_seconds = limits.limit_seconds;
  SitesHelperOptions o;
  o.settings = settings;
  o.site_store = std::make_shared<sites_test::ListedSites>(std::vector<Site>{site});
  o.state_store = std::move(store);
  o.decrypt = [](std::string_view, std::string_view) { return std::string(); };
  return std::make_unique<SitesHelper>(std::move(o));
}

// The clock readings of the visits allowed in `n` child processes running `work`, sorted.
std::vector<double> allowed_in_children(int n, const std::function<std::vector<double>()>& work) {
  std::vector<double> all;
  for (const std::vector<double>& child : sites_test::numbers_from_children(n, work)) {
    all.insert(all.end(), child.begin(), child.end());
  }
  std::sort(all.begin(), all.end());
  return all;
}

// Checks the one site for `seconds` of real time; the readings of the allowed checks.
std::vector<double> hammer(SitesHelper& helper, double seconds) {
  std::vector<double> allowed;
  const double end = siteshelper::helper::sites::wall_clock_seconds() + seconds;
  while (true) {
    const double before = siteshelper::helper::sites::wall_clock_seconds();
    if (before >= end) break;
    const auto result = helper.check_with_status(kDomain);
    if (!result->status.refused) allowed.push_back(result->after.last_visit_time.value_or(0));
  }
  return allowed;
}

double smallest_gap(const std::vector<double>& times) {
  double gap = 1e300;
  for (std::size_t i = 1; i < times.size(); ++i) gap = std::min(gap, times[i] - times[i - 1]);
  return gap;
}

TEST(RateStoreProcesses, EightProcessesShareOneRunThroughSqlite) {
  TempDir dir;
  const fs::path file = dir / "ratelimit.db";
  SqliteRateStore create(file);  // made once up front, as a host's first process would
  const std::vector<double> allowed = allowed_in_children(kProcesses, [&] {
    auto helper = worker_helper(dir.path(), {3600, 5, 0}, std::make_shared<SqliteRateStore>(file));
    return hammer(*helper, 0.5);
  });
  EXPECT_EQ(allowed.size(), 5u);
}

TEST(RateStoreProcesses, EightProcessesKeepTheSpacingThroughSqlite) {
  TempDir dir;
  const fs::path file = dir / "ratelimit.db";
  SqliteRateStore create(file);
  const std::vector<double> allowed = allowed_in_children(kProcesses, [&] {
    auto helper = worker_helper(dir.path(), {0, 0, 1}, std::make_shared<SqliteRateStore>(file));
    return hammer(*helper, 2.2);
  });
  ASSERT_GE(allowed.size(), 2u);
  EXPECT_LE(allowed.size(), 3u);
  EXPECT_GE(smallest_gap(allowed), 1.0);
}

// Without a shared store each process has its own limiter: eight times the run.
TEST(RateStoreProcesses, EightProcessesWithTheirOwnLimitersGetEightRuns) {
  TempDir dir;
  const std::vector<double> allowed = allowed_in_children(kProcesses, [&] {
    auto helper = worker_helper(dir.path(), {3600, 5, 0}, nullptr);
    return hammer(*helper, 0.3);
  });
  EXPECT_EQ(allowed.size(), 5u * kProcesses);
}

// The clock is read once the store's write lock is held: in the order the visits were
// recorded (their counts), the stored last visits never step back, however long each process
// waited for the lock.
TEST(RateStoreProcesses, StoredLastVisitsNeverStepBackUnderContention) {
  constexpr int kContenders = 32;
  constexpr int kVisitsEach = 4;
  TempDir dir;
  const fs::path file = dir / "ratelimit.db";
  SqliteRateStore create(file);
  // Every visit is allowed, and each adds one to the run's count.
  const RateLimits limits{3600, 1'000'000, 0};
  std::vector<std::pair<double, double>> visits;  // (count, last visit) after each
  for (const std::vector<double>& child : sites_test::numbers_from_children(kContenders, [&] {
         auto helper = worker_helper(dir.path(), limits, std::make_shared<SqliteRateStore>(file));
         std::vector<double> numbers;
         for (int i = 0; i < kVisitsEach; ++i) {
           const auto result = helper->check_with_status(kDomain);
           if (result->status.refused) throw std::runtime_error(result->status.message);
           numbers.push_back(static_cast<double>(result->after.count));
           numbers.push_back(result->after.last_visit_time.value_or(0));
         }
         return numbers;
       })) {
    for (std::size_t i = 0; i + 1 < child.size(); i += 2)
      visits.emplace_back(child[i], child[i + 1]);
  }
  std::sort(visits.begin(), visits.end());
  ASSERT_EQ(visits.size(), std::size_t{kContenders * kVisitsEach});
  int steps_back = 0;
  for (std::size_t i = 0; i < visits.size(); ++i) {
    EXPECT_EQ(visits[i].first, static_cast<double>(i + 1));
    if (i > 0 && visits[i].second < visits[i - 1].second) {
      ++steps_back;
      ADD_FAILURE() << "visit " << i + 1 << " is recorded at " << std::fixed << visits[i].second
                    << ", before visit " << i << " at " << visits[i - 1].second;
    }
  }
  EXPECT_EQ(steps_back, 0);
}

// Processes killed in the middle of a write transaction leave the file sound and the others
// exact; what they wrote is never seen.
TEST(RateStoreProcesses, ProcessesKilledHoldingTheWriteLockLeaveTheOthersExact) {
  TempDir dir;
  const fs::path file = dir / "ratelimit.db";
  SqliteRateStore create(file);
  for (int victim = 0; victim < 3; ++victim) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      sqlite3* db = nullptr;
      if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) ::_exit(2);
      const char* write =
          "BEGIN IMMEDIATE; INSERT OR REPLACE INTO rate_state (domain, last_visit_time, count) "
          "VALUES ('busy.example', 1, 999);";
      if (sqlite3_exec(db, write, nullptr, nullptr, nullptr) != SQLITE_OK) ::_exit(3);
      const char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) ::_exit(4);
      ::pause();
      ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
  }
  const std::vector<double> allowed = allowed_in_children(kProcesses, [&] {
    auto helper = worker_helper(dir.path(), {3600, 5, 0}, std::make_shared<SqliteRateStore>(file));
    return hammer(*helper, 0.4);
  });
  EXPECT_EQ(allowed.size(), 5u);
  const RateRequest peek{
      kDomain, {3600, 5, 0}, RateLimitClock::client, allowed.back(), std::nullopt};
  EXPECT_EQ(create.peek(peek).state.count, 5);  // never the killed writers' 999
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  std::string integrity;
  sqlite3_exec(
      db, "PRAGMA integrity_check",
      [](void* out, int, char** values, char**) {
        *static_cast<std::string*>(out) += values[0];
        return 0;
      },
      &integrity, nullptr);
  sqlite3_close(db);
  EXPECT_EQ(integrity, "ok");
}

// A child after fork() opens a handle of its own and sees the parent's visits; the parent's
// handle keeps working.
TEST(RateStoreProcesses, ChildAfterForkOpensItsOwnHandle) {
  TempDir dir;
  SqliteRateStore store(dir / "ratelimit.db");
  const RateLimits limits{3600, 2, 0};
  RateRequest request{kDomain, limits, RateLimitClock::client, 1000, std::nullopt};
  ASSERT_TRUE(store.check(request).allowed());
  const pid_t pid = ::fork();
  if (pid == 0) {
    request.now = 1001;
    const bool ok = store.check(request).allowed() && store.counters().reconnects == 1 &&
                    !store.check(request).allowed();
    ::_exit(ok ? 0 : 1);
  }
  int status = -1;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(store.counters().reconnects, 0u);
  request.now = 1002;
  const auto reply = store.check(request);
  EXPECT_FALSE(reply.allowed());
  EXPECT_EQ(reply.state.count, 2);
  EXPECT_EQ(reply.state.last_visit_time, 1001);
}

// A child goes on recording after its parent has closed the store: its visits reach the file.
// (A child that kept its parent's handle would hold no lock on the file of its own, so the
// parent's close, the last one it could see, would delete the write-ahead log under it.)
TEST(RateStoreProcesses, AChildsVisitsOutliveItsParentsHandle) {
  TempDir dir;
  const fs::path file = dir / "ratelimit.db";
  auto store = std::make_unique<SqliteRateStore>(file);
  RateRequest request{kDomain, {3600, 100, 0}, RateLimitClock::client, 1000, std::nullopt};
  ASSERT_TRUE(store->check(request).allowed());
  const auto visit_at = [&](double now) {
    request.now = now;
    return store->check(request).allowed() ? 0 : 1;
  };
  EXPECT_EQ(sites_test::child_around([&] { return visit_at(1001); }, [&] { store.reset(); },
                                     [&] { return visit_at(1002); }),
            "exit 0");
  request.now = 1003;
  EXPECT_EQ(SqliteRateStore(file).peek(request).state.count, 3);
}

// Many threads on a few domains: each domain gets exactly its run, whichever store holds it.
TEST(RateStoreThreads, ManyThreadsCheckingThroughEachStore) {
  constexpr int kThreads = 8;
  constexpr int kChecksPerThread = 400;
  constexpr int kDomains = 3;
  constexpr std::int64_t kRun = 50;
  TempDir dir;
  std::vector<std::pair<std::string, std::shared_ptr<RateStateStore>>> stores = {
      {"own limiters", nullptr},
      {"memory", std::make_shared<MemoryRateStore>()},
      {"sqlite", std::make_shared<SqliteRateStore>(dir / "ratelimit.db")},
  };
  for (const auto& [name, entry] : stores) {
    SCOPED_TRACE(name);
    const std::shared_ptr<RateStateStore>& store = entry;  // clang 14 cannot capture a binding
    // Through the store directly, several domains at once.
    if (store) {
      std::atomic<int> allowed{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < kChecksPerThread; ++i) {
            const std::string domain = "d" + std::to_string((t + i) % kDomains) + ".example";
            const RateRequest r{
                domain, {3600, kRun, 0}, RateLimitClock::client, 1e6 + i, std::nullopt};
            if (store->check(r).allowed()) allowed++;
            store->peek(r);
          }
        });
      }
      for (auto& thread : threads) thread.join();
      EXPECT_EQ(allowed, kRun * kDomains);
    }
    // Through a helper, as a host's threads would call it.
    auto helper = worker_helper(dir.path(), {3600, kRun, 0}, store);
    std::atomic<int> allowed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kChecksPerThread / 4; ++i) {
          if (!helper->check(kDomain).refused) allowed++;
          helper->status(kDomain);
          helper->rate_store_condition();
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(allowed, kRun);
  }
}

}  // namespace
