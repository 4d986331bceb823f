// The sites helper with its collaborators chosen by options, and its checks through a shared
// state store: sharing between helpers, status reads, and what each failure policy answers
// while the store is down, including the circuit breaker and catching up afterwards.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/config.h"
#include "app/db/site_store.h"
#include "app/helper/sites/rate/memory_rate_store.h"
#include "app/helper/sites/rate/rate_guard_internal.h"
#include "app/helper/sites/rate/redis/redis_rate_store.h"
#include "app/helper/sites/rate/sqlite_rate_store.h"
#include "app/helper/sites/sites_helper.h"
#include "app/utils/pickle/pickle.h"
#include "tests/support/errors.h"
#include "tests/support/keys.h"
#include "tests/support/redis_server.h"
#include "tests/support/sites.h"
#include "tests/support/temp_dir.h"

namespace {

using sites_test::ThrowsWhat;
using sites_test::ThrowsWhere;

using sites_test::limited_site;
using sites_test::TempDir;
using siteshelper::core::RateLimitClock;
using siteshelper::core::RateLimitOnError;
using siteshelper::db::Site;
using siteshelper::helper::sites::MemoryRateStore;
using siteshelper::helper::sites::RateGuard;
using siteshelper::helper::sites::RateReply;
using siteshelper::helper::sites::RateRequest;
using siteshelper::helper::sites::RateRule;
using siteshelper::helper::sites::RateStateStore;
using siteshelper::helper::sites::RateStoreUnavailable;
using siteshelper::helper::sites::SitesHelper;
using siteshelper::helper::sites::SitesHelperOptions;
using siteshelper::helper::sites::SqliteRateStore;
using siteshelper::helper::sites::Status;
using siteshelper::utils::Value;

constexpr const char* kKey = sites_test::kTestKey;
constexpr double kStart = 1714521600;  // 2024-05-01 08:00:00 in UTC+8

// A host's own site store: records in memory.
class VectorSiteStore : public siteshelper::db::SiteStore {
 public:
  explicit VectorSiteStore(std::vector<Site> sites) : sites_(std::move(sites)) {}
  std::vector<Site> list_active() const override { return sites_; }
  std::optional<Site> get_by_domain(std::string_view domain) const override {
    for (const Site& s : sites_) {
      if (s.domain == domain) return s;
    }
    return std::nullopt;
  }

 private:
  std::vector<Site> sites_;
};

// A store that can be taken down; counts the calls that reach it.
class FlakyStore : public RateStateStore {
 public:
  RateReply check(const RateRequest& r) override {
    calls++;
    if (down) throw RateStoreUnavailable("flaky store: down");
    last_floor = r.floor;
    if (!drop_floor) return inner.check(r);
    RateRequest without = r;
    without.floor.reset();
    return inner.check(without);
  }
  RateReply peek(const RateRequest& r) override {
    calls++;
    if (down) throw RateStoreUnavailable("flaky store: down");
    return inner.peek(r);
  }
  std::string_view backend() const noexcept override { return "flaky"; }
  bool shared() const noexcept override { return true; }

  MemoryRateStore inner;
  std::atomic<bool> down{false};
  std::atomic<bool> drop_floor{false};  // a store that never heard of floors
  std::atomic<int> calls{0};
  std::optional<siteshelper::helper::sites::RateState> last_floor;
};

class HelperStoreTest : public ::testing::Test {
 protected:
  HelperStoreTest() {
    setenv("TZ", "CST-8", 1);
    tzset();
    auto s = std::make_shared<siteshelper::core::Settings>();
    s->CONFIG_DIR = dir_ / "data";
    s->INNER_CONFIG_PATH = dir_ / "inner";
    s->set_site_definition_key(kKey, "test");
    settings_ = s;
    // Any content: the options' decrypt gives the plaintext.
    sites_test::write_file(dir_ / "inner" / "sites" / "user.sites.bin", "sealed");
  }

  SitesHelperOptions options(std::shared_ptr<RateStateStore> store,
                             RateLimitOnError on_error = RateLimitOnError::local) {
    SitesHelperOptions o;
    o.settings = settings_;
    o.clock = [this] { return now_.load(); };
    o.site_store = std::make_shared<VectorSiteStore>(std::vector<Site>{
        limited_site("a.example", 60, 3, 10), limited_site("free.example", {}, {}, {})});
    o.state_store = std::move(store);
    o.on_error = on_error;
    o.decrypt = [](std::string_view data, std::string_view key) {
      EXPECT_EQ(data, "sealed");
      EXPECT_EQ(key, kKey);
      Value top = Value::new_dict();
      Value d = Value::new_dict();
      d.as_dict().set(Value("domain"), Value("https://a.example/"));
      top.as_dict().set(Value(1), d);
      return siteshelper::utils::pickle::dumps(top);
    };
    return o;
  }

  TempDir dir_;
  std::shared_ptr<const siteshelper::core::Settings> settings_;
  std::atomic<double> now_{kStart};
};

TEST_F(HelperStoreTest, OptionsSupplyTheSiteStoreDecryptAndClock) {
  SitesHelper helper(options(nullptr));
  ASSERT_EQ(helper.get_indexers().size(), 1u);
  EXPECT_EQ(helper.check("a.example"), (Status{false, ""}));
  now_ = kStart + 5;
  EXPECT_EQ(helper.check("a.example").message,
            "触发流控规则，访问间隔不得小于 10 秒，上次访问时间：2024-05-01 08:00:00");
  EXPECT_EQ(helper.check("unknown.example"), (Status{true, ""}));
  EXPECT_EQ(helper.rate_store_condition().backend, "memory");
  EXPECT_FALSE(helper.status("unknown.example"));
}

// Two helpers on one SQLite file stand for two processes: the second sees the first's visits.
TEST_F(HelperStoreTest, HelpersOnOneSqliteFileShareTheLimits) {
  const auto file = dir_ / "data" / "ratelimit.db";
  SitesHelper first(options(std::make_shared<SqliteRateStore>(file)));
  SitesHelper second(options(std::make_shared<SqliteRateStore>(file)));
  EXPECT_FALSE(first.check("a.example").refused);
  now_ = kStart + 5;
  EXPECT_EQ(second.check("a.example").message,
            "触发流控规则，访问间隔不得小于 10 秒，上次访问时间：2024-05-01 08:00:00");
  now_ = kStart + 10;
  EXPECT_FALSE(second.check("a.example").refused);
  now_ = kStart + 20;
  EXPECT_FALSE(first.check("a.example").refused);
  now_ = kStart + 30;
  EXPECT_EQ(second.check("a.example").message,
            "触发流控规则，60 秒内访问次数不得超过 3 次，上次访问时间：2024-05-01 08:00:20");
  EXPECT_TRUE(second.rate_store_condition().shared);
  EXPECT_EQ(second.rate_store_condition().backend, "sqlite");
}

TEST_F(HelperStoreTest, StatusAndCheckWithStatusReadTheSameStateOnEveryPath) {
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "store" : "own limiters");
    now_ = kStart;
    SitesHelper helper(options(shared ? std::make_shared<MemoryRateStore>() : nullptr));
    auto first = helper.check_with_status("a.example");
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->status.refused);
    EXPECT_EQ(first->after.count, 1);
    EXPECT_EQ(first->after.refusing_rule, RateRule::spacing);
    EXPECT_EQ(first->after.next_allowed_time, kStart + 10);
    EXPECT_EQ(first->after.remaining_in_run, 2);
    EXPECT_EQ(first->after.run_ends_at, kStart + 60);
    now_ = kStart + 4;
    auto status = helper.status("a.example");
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->allowed_now);
    EXPECT_EQ(status->last_visit_time, kStart);
    EXPECT_EQ(helper.status("a.example"), status);  // a status read records nothing
    EXPECT_EQ(helper.check("a.example").refused, true);
    EXPECT_FALSE(helper.check_with_status("nolimiter.example"));
  }
}

struct PolicyCase {
  RateLimitOnError policy;
  Status while_down;
};

TEST_F(HelperStoreTest, EachFailurePolicyAnswersAsDocumentedWhileTheStoreIsDown) {
  const std::vector<PolicyCase> cases = {
      {RateLimitOnError::local,
       {true, "触发流控规则，访问间隔不得小于 10 秒，上次访问时间：2024-05-01 08:00:00"}},
      {RateLimitOnError::open, {false, ""}},
      {RateLimitOnError::closed, {true, ""}},
  };
  for (const PolicyCase& c : cases) {
    SCOPED_TRACE(siteshelper::core::to_string(c.policy));
    now_ = kStart;
    auto store = std::make_shared<FlakyStore>();
    SitesHelper helper(options(store, c.policy));
    EXPECT_FALSE(helper.check("a.example").refused);
    store->down = true;
    now_ = kStart + 5;
    EXPECT_EQ(helper.check("a.example"), c.while_down);
    const auto condition = helper.rate_store_condition();
    EXPECT_FALSE(condition.available);
    EXPECT_EQ(condition.last_error, "flaky store: down");
    EXPECT_EQ(condition.fallbacks, 1u);
    EXPECT_EQ(condition.failures, 1u);
    EXPECT_EQ(condition.checks, 1u);
  }
  auto store = std::make_shared<FlakyStore>();
  SitesHelper helper(options(store, RateLimitOnError::raise));
  store->down = true;
  EXPECT_THAT([&] { helper.check("a.example"); },
              ThrowsWhat<RateStoreUnavailable>(
                  "the flaky rate limit store is unavailable: flaky store: down"));
  // The breaker is open now: the next check fails at once without asking the store.
  try {
    helper.check("a.example");
    ADD_FAILURE() << "no exception";
  } catch (const RateStoreUnavailable& e) {
    EXPECT_EQ(std::string(e.what()),
              "the flaky rate limit store is unavailable: flaky store: down");
  }
  EXPECT_EQ(store->calls, 1);
}

// Under "local", visits allowed during an outage reach the store with the first check after
// it, so they still count there.
TEST_F(HelperStoreTest, VisitsAllowedLocallyDuringAnOutageCountOnceTheStoreIsBack) {
  auto store = std::make_shared<FlakyStore>();
  SitesHelper helper(options(store));
  EXPECT_FALSE(helper.check("a.example").refused);  // store: count 1 at 08:00:00
  store->down = true;
  now_ = kStart + 10;
  EXPECT_FALSE(helper.check("a.example").refused);  // local: count 2 at 08:00:10
  store->down = false;
  now_ = kStart + 30;
  // The first check after the outage waits out the breaker's back-off (real time).
  std::this_thread::sleep_for(RateGuard::kFirstBackoff + std::chrono::milliseconds(20));
  EXPECT_FALSE(helper.check("a.example").refused);  // store adopts the local visit: count 3
  ASSERT_TRUE(store->last_floor);
  EXPECT_EQ(store->last_floor->count, 2);
  EXPECT_EQ(store->last_floor->last_visit_time, kStart + 10);
  now_ = kStart + 40;
  EXPECT_EQ(helper.check("a.example").message,
            "触发流控规则，60 秒内访问次数不得超过 3 次，上次访问时间：2024-05-01 08:00:30");
  EXPECT_TRUE(helper.rate_store_condition().available);
}

// The limiter that stands in for the store is never wound back below what it allowed on its
// own, even by a store that does not merge the floor: the next outage starts from there.
TEST_F(HelperStoreTest, TheLocalLimiterKeepsWhatItAllowedWhateverTheStoreAnswers) {
  auto store = std::make_shared<FlakyStore>();
  SitesHelper helper(options(store));
  EXPECT_FALSE(helper.check("a.example").refused);  // store: count 1 at 08:00:00
  store->down = true;
  for (int at : {10, 20}) {
    now_ = kStart + at;
    EXPECT_FALSE(helper.check("a.example").refused);  // local: counts 2 and 3
  }
  store->down = false;
  store->drop_floor = true;
  std::this_thread::sleep_for(RateGuard::kFirstBackoff + std::chrono::milliseconds(20));
  now_ = kStart + 30;
  EXPECT_FALSE(helper.check("a.example").refused);  // the store saw only its own visit: 2
  store->down = true;
  now_ = kStart + 40;
  EXPECT_EQ(helper.check("a.example").message,
            "触发流控规则，60 秒内访问次数不得超过 3 次，上次访问时间：2024-05-01 08:00:30");
}

// The policies again on a real Redis that is killed mid-run and started again: each answers
// as documented, every check returns within the store's deadline, and once the server is back
// (with an empty script cache) the store is used again.
TEST_F(HelperStoreTest, RedisKilledMidRunEachPolicyAnswersWithinTheDeadline) {
  if (sites_test::RedisServer::binary().empty()) {
    GTEST_SKIP() << "redis-server is not installed (scripts/setup.sh installs it)";
  }
  sites_test::RedisServer server;
  constexpr auto kTimeout = std::chrono::milliseconds(200);
  // A check may take the deadline once, plus scheduling slack on a loaded machine.
  constexpr auto kWithinDeadline = kTimeout + std::chrono::milliseconds(300);
  const std::vector<std::pair<RateLimitOnError, std::optional<Status>>> cases = {
      {RateLimitOnError::local,
       Status{true, "触发流控规则，访问间隔不得小于 10 秒，上次访问时间：2024-05-01 08:00:00"}},
      {RateLimitOnError::open, Status{false, ""}},
      {RateLimitOnError::closed, Status{true, ""}},
      {RateLimitOnError::raise, std::nullopt},
  };
  for (const auto& [policy, while_down] : cases) {
    SCOPED_TRACE(siteshelper::core::to_string(policy));
    siteshelper::helper::sites::RedisRateStoreOptions redis;
    redis.url = server.unix_url();
    redis.timeout = kTimeout;
    redis.key_namespace = std::string("policy-") + siteshelper::core::to_string(policy);
    auto store = std::make_shared<siteshelper::helper::sites::RedisRateStore>(redis);
    SitesHelperOptions o = options(store, policy);
    o.clock_mode = RateLimitClock::client;
    SitesHelper helper(o);
    now_ = kStart;
    EXPECT_FALSE(helper.check("a.example").refused);
    server.kill_hard();
    now_ = kStart + 5;
    for (int i = 0; i < 5; ++i) {
      const auto started = std::chrono::steady_clock::now();
      if (while_down) {
        EXPECT_EQ(helper.check("a.example"), *while_down);
      } else {
        EXPECT_THAT(
            [&] { helper.check("a.example"); },
            ThrowsWhere<RateStoreUnavailable>(
                "the redis rate limit store is unavailable: cannot connect to redis at unix:"));
      }
      EXPECT_LT(std::chrono::steady_clock::now() - started, kWithinDeadline);
    }
    EXPECT_FALSE(helper.rate_store_condition().available);
    server.start();
    std::this_thread::sleep_for(RateGuard::kFirstBackoff + std::chrono::milliseconds(20));
    now_ = kStart + 30;
    EXPECT_FALSE(helper.check("a.example").refused);
    const auto condition = helper.rate_store_condition();
    EXPECT_TRUE(condition.available);
    EXPECT_EQ(condition.backend, "redis");
    EXPECT_GE(condition.script_reloads, 1u);
  }
}

// A Redis server stopped for a moment while one thread checks in a tight loop: the process is
// never allowed more than its limit, whichever clock judges, and the store counts what it
// allowed on its own meanwhile. The checks that timed out run when the server resumes,
// stamped (by the server's clock) later than those local visits, before the first check after
// the outage hands them back.
TEST_F(HelperStoreTest, AfterARedisOutageOneProcessStaysWithinItsLimit) {
  if (sites_test::RedisServer::binary().empty()) {
    GTEST_SKIP() << "redis-server is not installed (scripts/setup.sh installs it)";
  }
  constexpr std::int64_t kLimit = 50;
  constexpr std::int64_t kBeforeOutage = 20;
  constexpr auto kOutage = std::chrono::milliseconds(400);
  // The store is used again within a few back-offs; this bounds a store that never is.
  constexpr auto kRecovery = std::chrono::seconds(5);
  constexpr std::uint64_t kChecksAfter = 50;
  sites_test::RedisServer server;
  for (const RateLimitClock mode : {RateLimitClock::server, RateLimitClock::client}) {
    SCOPED_TRACE(mode == RateLimitClock::server ? "server clock" : "client clock");
    siteshelper::helper::sites::RedisRateStoreOptions redis;
    redis.url = server.unix_url();
    redis.timeout = std::chrono::milliseconds(100);
    redis.key_namespace = mode == RateLimitClock::server ? "outage-server" : "outage-client";
    auto store = std::make_shared<siteshelper::helper::sites::RedisRateStore>(redis);
    SitesHelperOptions o = options(store);
    o.clock = {};  // the wall clock, as the server's TIME
    o.clock_mode = mode;
    o.site_store = std::make_shared<sites_test::ListedSites>(
        std::vector<Site>{limited_site("loop.example", 3600, kLimit, {})});
    SitesHelper helper(o);
    std::int64_t allowed = 0;
    const auto check = [&] { allowed += helper.check("loop.example").refused ? 0 : 1; };
    while (allowed < kBeforeOutage) check();
    ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
    const auto resume_at = std::chrono::steady_clock::now() + kOutage;
    while (std::chrono::steady_clock::now() < resume_at) check();
    ASSERT_EQ(::kill(server.pid(), SIGCONT), 0);
    const std::uint64_t answered = helper.rate_store_condition().checks;
    const auto give_up = std::chrono::steady_clock::now() + kRecovery;
    while (helper.rate_store_condition().checks < answered + kChecksAfter &&
           std::chrono::steady_clock::now() < give_up) {
      check();
    }
    EXPECT_GE(helper.rate_store_condition().checks, answered + kChecksAfter);
    EXPECT_LE(allowed, kLimit);
    EXPECT_GT(allowed, kBeforeOutage);  // the process's own limiter allowed visits meanwhile
    const RateRequest peek{"loop.example",
                           {3600, kLimit, 0},
                           mode,
                           siteshelper::helper::sites::wall_clock_seconds(),
                           std::nullopt};
    EXPECT_EQ(store->peek(peek).state.count, kLimit);
  }
}

// Another process holding an SQLite file's lock until it is killed.
class LockHolder {
 public:
  // `sql` takes the lock; the holder reports once it holds it.
  LockHolder(const std::filesystem::path& file, const char* sql) {
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      sqlite3* db = nullptr;
      if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) ::_exit(2);
      if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) ::_exit(3);
      const char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) ::_exit(4);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    const bool holds = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!holds) {
      release();
      throw std::runtime_error("the lock holder failed");
    }
  }
  ~LockHolder() { release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // The kernel drops a killed process's locks.
  void release() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Workers that start while another process holds the SQLite store's lock are built whatever
// RATE_LIMIT_ON_ERROR says, answer by it while the lock is held, and use the store once it is
// released. A lock that keeps only writers out (BEGIN IMMEDIATE) lets the file be opened and
// fails the check; one that keeps readers out too (exclusive locking mode) fails the opening,
// and the first check answers at once. All start together, so that the lock waits overlap.
TEST_F(HelperStoreTest, BuiltWhileAnotherProcessHoldsTheSqliteLockEachPolicyAnswers) {
  struct Lock {
    const char* label;
    const char* sql;
    const char* error;  // after the store's name
  };
  const Lock locks[] = {
      {"write lock", "BEGIN IMMEDIATE", ": its write lock stayed taken for more than 1000 ms"},
      {"exclusive lock",
       "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; SELECT count(*) FROM rate_state",
       ": database is locked"},
  };
  const std::pair<RateLimitOnError, std::optional<Status>> policies[] = {
      {RateLimitOnError::local, Status{false, ""}},
      {RateLimitOnError::open, Status{false, ""}},
      {RateLimitOnError::closed, Status{true, ""}},
      {RateLimitOnError::raise, std::nullopt},
  };
  struct Worker {
    std::string label;
    std::string error;
    std::optional<Status> while_locked;  // none: raise
    SitesHelperOptions options;
    std::unique_ptr<SitesHelper> helper;
  };
  // Every holder is forked before any thread starts: a child forked while threads are inside
  // SQLite could find its locks taken.
  std::vector<std::unique_ptr<LockHolder>> holders;
  std::vector<Worker> workers;
  for (const Lock& lock : locks) {
    const std::filesystem::path file = dir_ / (std::string(lock.label) + ".db");
    { SqliteRateStore create(file); }
    holders.push_back(std::make_unique<LockHolder>(file, lock.sql));
    for (const auto& [policy, while_locked] : policies) {
      auto settings = std::make_shared<siteshelper::core::Settings>(*settings_);
      settings->RATE_LIMIT_BACKEND = siteshelper::core::RateLimitBackend::sqlite;
      settings->RATE_LIMIT_SQLITE_PATH = file;
      settings->RATE_LIMIT_ON_ERROR = policy;
      Worker& worker = workers.emplace_back();
      worker.label = std::string(lock.label) + ", " + siteshelper::core::to_string(policy);
      worker.error = "sqlite rate limit store \"" + file.string() + "\"" + lock.error;
      worker.while_locked = while_locked;
      worker.options = options(nullptr);
      worker.options.settings = settings;
      worker.options.on_error = std::nullopt;
    }
  }
  std::vector<std::thread> threads;
  for (Worker& worker : workers) {
    threads.emplace_back([&worker] {
      SCOPED_TRACE(worker.label);
      try {
        worker.helper = std::make_unique<SitesHelper>(std::move(worker.options));
      } catch (const std::exception& e) {
        ADD_FAILURE() << "not built: " << e.what();
        return;
      }
      if (worker.while_locked) {
        EXPECT_EQ(worker.helper->check("a.example"), *worker.while_locked);
      } else {
        EXPECT_THAT([&] { worker.helper->check("a.example"); },
                    ThrowsWhat<RateStoreUnavailable>(
                        "the sqlite rate limit store is unavailable: " + worker.error));
      }
      const auto condition = worker.helper->rate_store_condition();
      EXPECT_FALSE(condition.available);
      EXPECT_EQ(condition.last_error, worker.error);
    });
  }
  for (std::thread& thread : threads) thread.join();
  holders.clear();  // the kernel drops a killed holder's locks
  for (Worker& worker : workers) {
    SCOPED_TRACE(worker.label);
    if (!worker.helper) continue;
    // The breaker lets the store be tried again after its back-off.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!worker.helper->rate_store_condition().available &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      try {
        worker.helper->status("a.example");
      } catch (const RateStoreUnavailable&) {
      }
    }
    EXPECT_TRUE(worker.helper->rate_store_condition().available);
  }
}

TEST(RateGuardTest, BackOffDoublesUpToItsCapAndASuccessClosesTheBreaker) {
  auto store = std::make_shared<FlakyStore>();
  std::chrono::steady_clock::time_point now{};
  RateGuard guard(store, RateLimitOnError::open, [&now] { return now; });
  const RateRequest request{"d", {}, RateLimitClock::client, kStart, std::nullopt};
  auto call = [&] { return store->check(request); };
  store->down = true;
  std::chrono::milliseconds expected = RateGuard::kFirstBackoff;
  for (int i = 0; i < 8; ++i) {
    EXPECT_FALSE(guard.attempt(call));
    const int calls = store->calls;
    now += expected - std::chrono::milliseconds(1);
    EXPECT_FALSE(guard.attempt(call));
    EXPECT_EQ(store->calls, calls) << "the store was asked while the breaker was open";
    now += std::chrono::milliseconds(1);
    expected = std::min(expected * 2, RateGuard::kMaxBackoff);
  }
  // While the one probe after a back-off runs, other callers do not reach the store.
  bool others_kept_away = false;
  EXPECT_FALSE(guard.attempt([&] {
    const int calls = store->calls;
    others_kept_away = !guard.attempt(call) && store->calls == calls;
    return call();
  }));
  EXPECT_TRUE(others_kept_away);
  now += RateGuard::kMaxBackoff;
  store->down = false;
  EXPECT_TRUE(guard.attempt(call));
  EXPECT_TRUE(guard.condition().available);
  EXPECT_TRUE(guard.attempt(call));
}

// After an outage under "local", a status read counts the visits allowed meanwhile, as the
// next check will.
TEST_F(HelperStoreTest, StatusCountsLocalVisitsTheStoreHasNotSeenYet) {
  auto store = std::make_shared<FlakyStore>();
  SitesHelper helper(options(store));
  EXPECT_FALSE(helper.check("a.example").refused);
  store->down = true;
  now_ = kStart + 10;
  EXPECT_FALSE(helper.check("a.example").refused);  // local only
  store->down = false;
  std::this_thread::sleep_for(RateGuard::kFirstBackoff + std::chrono::milliseconds(20));
  now_ = kStart + 12;
  const auto status = helper.status("a.example");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->count, 2);
  EXPECT_EQ(status->last_visit_time, kStart + 10);
  EXPECT_EQ(status->refusing_rule, RateRule::spacing);
}

TEST(SitesHelperInstanceOptions, CannotChangeOnceTheInstanceIsBuilt) {
  TempDir dir;
  siteshelper::core::Settings s;
  s.CONFIG_DIR = dir / "data";
  s.INNER_CONFIG_PATH = dir / "inner";
  siteshelper::core::set_settings(s);
  SitesHelperOptions o;
  o.site_store = std::make_shared<VectorSiteStore>(std::vector<Site>{});
  SitesHelper::set_instance_options(o);
  SitesHelper& one = SitesHelper::instance();
  EXPECT_EQ(&one, &SitesHelper::instance());
  EXPECT_THAT([&] { SitesHelper::set_instance_options(o); },
              ThrowsWhat<std::logic_error>("the sites helper is already built; its options apply "
                                           "only before the first SitesHelper::instance()"));
}

}  // namespace
