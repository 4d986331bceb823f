// The rules beyond the limiter's two: a pause the site asked for, rolling windows, kinds and
// costs. The rules themselves against hand-worked cases; then what only several threads or
// processes show: one burst of 429s is one event, a window holds across 8 processes, and a
// pause one process reports refuses the others at once (SQLite and Redis).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/db/site_store.h"
#include "app/helper/sites/rate/memory_rate_store.h"
#include "app/helper/sites/rate/redis/redis_rate_store.h"
#include "app/helper/sites/rate/sqlite_rate_store.h"
#include "app/helper/sites/site_rate_limiter.h"
#include "app/helper/sites/sites_helper.h"
#include "tests/support/children.h"
#include "tests/support/files.h"
#include "tests/support/keys.h"
#include "tests/support/redis_server.h"
#include "tests/support/sites.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace siteshelper::helper::sites;
using siteshelper::core::RateLimitClock;
using siteshelper::db::RateWindow;
using siteshelper::db::Site;

constexpr const char* kDomain = "busy.example";
// 2024-05-01 08:00:00 in the time zone the tests set (CST-8).
constexpr double kMay1 = 1714521600;

class RulesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "CST-8", 1);
    tzset();
  }
};

SiteRateLimiter limiter_with(std::vector<RateWindowRule> windows, double& now,
                             std::optional<std::int64_t> interval = std::nullopt,
                             std::optional<std::int64_t> count = std::nullopt) {
  SiteRateLimiter limiter(interval, count, std::nullopt, [&now] { return now; });
  limiter.set_rules(make_rate_rules(std::move(windows)));
  return limiter;
}

TEST_F(RulesTest, APauseRefusesWithItsEndAndReasonAndIsNeverShortened) {
  double now = kMay1;
  SiteRateLimiter limiter(0, 0, 0, [&now] { return now; });
  PenaltyResult r = limiter.penalize(kMay1 + 600, "HTTP 429\n\x1b[2J too many requests");
  EXPECT_TRUE(r.paused && r.new_event && r.extended);
  EXPECT_EQ(limiter.check_rate_limit(),
            (Status{true,
                    "触发流控规则，站点要求暂停访问至 2024-05-01 08:10:00，原因：HTTP "
                    "429\\x0a\\x1b[2J too many requests"}));
  // Shorter: kept as it was; no new event.
  r = limiter.penalize(kMay1 + 60, "again");
  EXPECT_TRUE(r.paused);
  EXPECT_FALSE(r.extended || r.new_event);
  EXPECT_EQ(r.until, kMay1 + 600);
  // Longer: extended, still the same event.
  r = limiter.penalize(kMay1 + 900, "");
  EXPECT_TRUE(r.extended);
  EXPECT_FALSE(r.new_event);
  EXPECT_EQ(limiter.history().pause.events, 1);
  EXPECT_EQ(limiter.history().pause.reason.substr(0, 8), "HTTP 429");
  now = kMay1 + 899;
  EXPECT_TRUE(limiter.check_rate_limit().refused);
  now = kMay1 + 900;
  EXPECT_EQ(limiter.check_rate_limit(), (Status{false, ""}));
}

TEST_F(RulesTest, APauseForNoTimeIsNoPauseAndALongReasonIsCut) {
  double now = kMay1;
  SiteRateLimiter limiter(0, 0, 0, [&now] { return now; });
  for (double until : {kMay1, kMay1 - 5, 0.0}) {
    const PenaltyResult r = limiter.penalize(until, "x");
    EXPECT_FALSE(r.paused);
    EXPECT_FALSE(r.why_none.empty());
  }
  EXPECT_EQ(limiter.check_rate_limit(), (Status{false, ""}));
  limiter.penalize(kMay1 + 10, std::string(150, 'a') + std::string(100, '\x01'));
  EXPECT_LE(limiter.history().pause.reason.size(), kMaxPauseReasonBytes);
  // Multi-byte characters are never cut in half.
  limiter.reset();
  limiter.penalize(kMay1 + 10, std::string(199, 'a') + "限");
  EXPECT_EQ(limiter.history().pause.reason, std::string(199, 'a'));
}

TEST_F(RulesTest, EscalationGrowsPerEventUpToItsMaximumAndStartsOverAfterAQuietSpell) {
  RateHistory h;
  const PauseEscalation e{10, 3, 100};
  double now = kMay1;
  std::vector<double> lengths;
  for (int event = 0; event < 5; ++event) {
    const PenaltyResult r = apply_penalty(h, now, now + 1, "", e);
    ASSERT_TRUE(r.new_event);
    lengths.push_back(r.until - now);
    apply_penalty(h, now + 0.5, now + 1, "", e);  // the same event again
    now = r.until + 1;
  }
  EXPECT_EQ(lengths, (std::vector<double>{10, 30, 90, 100, 100}));
  EXPECT_EQ(h.pause.events, 5);
  // The site asks for longer than the escalation: the site wins.
  EXPECT_EQ(apply_penalty(h, now, now + 500, "", e).until, now + 500);
  now += 500 + 101;  // quiet for longer than the maximum
  EXPECT_EQ(apply_penalty(h, now, now + 1, "", e).until, now + 10);
}

TEST_F(RulesTest, AWindowIsExactAndNamesTheVisitThatFreesIt) {
  double now = kMay1;
  SiteRateLimiter limiter = limiter_with({{60, 3, ""}}, now);
  for (double at : {0.0, 10.0, 20.0}) {
    now = kMay1 + at;
    ASSERT_FALSE(limiter.check_rate_limit().refused);
  }
  now = kMay1 + 59;
  EXPECT_EQ(
      limiter.check_rate_limit(),
      (Status{true,
              "触发流控规则，60 秒内访问次数不得超过 3 次，上次访问时间：2024-05-01 08:00:00"}));
  now = kMay1 + 60;  // the first visit has left the window
  EXPECT_FALSE(limiter.check_rate_limit().refused);
  now = kMay1 + 69.5;
  EXPECT_TRUE(limiter.check_rate_limit().refused);
  now = kMay1 + 70;
  EXPECT_FALSE(limiter.check_rate_limit().refused);
  // A visit is let go once neither the window nor a check judged by a late reading counts it.
  now = kMay1 + 200;
  EXPECT_FALSE(limiter.check_rate_limit().refused);
  EXPECT_EQ(limiter.history().visits.size(), 1u);
}

// A check judged by a reading older than one already judged (a client clock read before a
// wait, in another process) arrives after that check let visits go: it must still count them.
TEST_F(RulesTest, ALateReadingStillCountsTheVisitsOfItsWindow) {
  const RateLimits limits{0, 0, 0, make_rate_rules({{60, 5, ""}})};
  RateState state;
  RateHistory history;
  for (double at : {0.0, 1.0, 20.0, 30.0, 40.0, 62.0}) {
    ASSERT_TRUE(decide_visit(limits, state, history, kMay1 + at, Visit{}).allowed()) << at;
  }
  // 45 s in: 0, 1, 20, 30 and 40 are in the 60 s up to it, so a sixth visit is refused.
  const VisitDecision late = decide_visit(limits, state, history, kMay1 + 45, Visit{});
  EXPECT_EQ(late.refused_by, RateRule::window);
}

TEST_F(RulesTest, KindsHaveTheirOwnBudgetsAndACostMustFitWhole) {
  double now = kMay1;
  SiteRateLimiter limiter = limiter_with({{60, 4, "search"}, {2592000, 2, "download"}}, now);
  EXPECT_FALSE(limiter.check_rate_limit(Visit{"search", 3}).refused);
  // 3 + 2 > 4: refused whole, nothing recorded.
  EXPECT_TRUE(limiter.check_rate_limit(Visit{"search", 2}).refused);
  EXPECT_FALSE(limiter.check_rate_limit(Visit{"search", 1}).refused);
  EXPECT_FALSE(limiter.check_rate_limit(Visit{"download", 1}).refused);
  EXPECT_FALSE(limiter.check_rate_limit(Visit{"download", 1}).refused);
  EXPECT_TRUE(limiter.check_rate_limit(Visit{"download", 1}).refused);
  // A kind no window names is limited only by the spacing and count rules (here none).
  EXPECT_FALSE(limiter.check_rate_limit(Visit{"rss", 5}).refused);
  now = kMay1 + 60;
  EXPECT_FALSE(limiter.check_rate_limit(Visit{"search", 4}).refused);
  EXPECT_TRUE(limiter.check_rate_limit(Visit{"download", 1}).refused);
  // A cost larger than the window can ever hold: refused, and status says never.
  const auto status =
      rate_status(limiter.limits(), limiter.state(), limiter.history(), now, Visit{"download", 3});
  EXPECT_FALSE(status.allowed_now);
  EXPECT_EQ(status.refusing_rule, RateRule::window);
  EXPECT_FALSE(status.next_allowed_time);
}

TEST_F(RulesTest, ACostCountsThatManyVisitsOfTheRun) {
  double now = kMay1;
  SiteRateLimiter limiter(3600, 5, 0, [&now] { return now; });
  EXPECT_FALSE(limiter.check_rate_limit(Visit{"search", 4}).refused);
  EXPECT_EQ(limiter.count(), 4);
  EXPECT_EQ(
      limiter.check_rate_limit(Visit{"search", 2}),
      (Status{true,
              "触发流控规则，3600 秒内访问次数不得超过 5 次，上次访问时间：2024-05-01 08:00:00"}));
  EXPECT_FALSE(limiter.check_rate_limit(Visit{"download", 1}).refused);
  EXPECT_TRUE(limiter.check_rate_limit().refused);
}

TEST_F(RulesTest, BadRulesAndVisitsAreRefusedByName) {
  EXPECT_THROW(make_rate_rules({{0, 1, ""}}), siteshelper::InvalidArgument);
  EXPECT_THROW(make_rate_rules({{60, 0, ""}}), siteshelper::InvalidArgument);
  EXPECT_THROW(make_rate_rules({{60, kMaxWindowCount + 1, ""}}), siteshelper::InvalidArgument);
  EXPECT_THROW(make_rate_rules({{60, 6000, ""}, {3600, 6000, ""}}), siteshelper::InvalidArgument);
  EXPECT_THROW(make_rate_rules({{60, 1, "has space"}}), siteshelper::InvalidArgument);
  EXPECT_EQ(make_rate_rules({}), nullptr);
  double now = kMay1;
  SiteRateLimiter limiter(0, 0, 0, [&now] { return now; });
  EXPECT_THROW(limiter.check_rate_limit(Visit{"search", 0}), siteshelper::InvalidArgument);
  EXPECT_THROW(limiter.check_rate_limit(Visit{"", 1}), siteshelper::InvalidArgument);
  EXPECT_THROW(limiter.check_rate_limit(Visit{"search", kMaxVisitCost + 1}),
               siteshelper::InvalidArgument);
}

TEST_F(RulesTest, StatusShowsThePauseAndEachWindow) {
  double now = kMay1;
  SiteRateLimiter limiter = limiter_with({{60, 2, ""}, {3600, 10, "download"}}, now);
  limiter.check_rate_limit();
  now += 5;
  limiter.check_rate_limit();
  limiter.penalize(now + 30, "503");
  RateStatus s = rate_status(limiter.limits(), limiter.state(), limiter.history(), now);
  EXPECT_EQ(s.refusing_rule, RateRule::pause);
  ASSERT_TRUE(s.pause);
  EXPECT_EQ(s.pause->until, now + 30);
  EXPECT_EQ(s.pause->reason, "503");
  ASSERT_EQ(s.windows.size(), 2u);
  EXPECT_EQ(s.windows[0].used, 2);
  EXPECT_EQ(s.windows[0].next_slot_at, kMay1 + 60);
  EXPECT_EQ(s.windows[1].used, 0);
  EXPECT_EQ(s.next_allowed_time, kMay1 + 60);  // the window frees later than the pause ends
  limiter.reset();
  s = rate_status(limiter.limits(), limiter.state(), limiter.history(), now);
  EXPECT_TRUE(s.allowed_now);
  EXPECT_FALSE(s.pause);
}

// ---- across threads and processes ----

std::unique_ptr<SitesHelper> helper_on(const fs::path& dir, Site site,
                                       std::shared_ptr<RateStateStore> store, Clock clock,
                                       std::int64_t first_pause = 0) {
  sites_test::write_file(dir / "inner" / "sites" / "user.sites.bin", "sealed");
  auto settings = std::make_shared<siteshelper::core::Settings>();
  settings->CONFIG_DIR = dir / "data";
  settings->INNER_CONFIG_PATH = dir / "inner";
  settings->set_site_definition_key(sites_test::kTestKey, "test");
  settings->RATE_LIMIT_PAUSE_FIRST_SECONDS = first_pause;
  SitesHelperOptions o;
  o.settings = settings;
  o.clock = std::move(clock);
  o.clock_mode = RateLimitClock::client;
  o.site_store = std::make_shared<sites_test::ListedSites>(std::vector<Site>{std::move(site)});
  o.state_store = std::move(store);
  o.decrypt = [](std::string_view, std::string_view) { return std::string(); };
  return std::make_unique<SitesHelper>(std::move(o));
}

Site window_site() {
  Site site;
  site.domain = kDomain;
  site.rate_windows = {RateWindow{60, 5, ""}};
  return site;
}

// The numbers all children returned, sorted.
std::vector<double> from_children(int n, const std::function<std::vector<double>()>& work) {
  std::vector<double> all;
  for (const std::vector<double>& child : sites_test::numbers_from_children(n, work)) {
    all.insert(all.end(), child.begin(), child.end());
  }
  std::sort(all.begin(), all.end());
  return all;
}

// A clock shared by all children that runs 200 times faster than the wall clock, so that
// 0.75 s of hammering spans two and a half 60 s windows.
constexpr double kSpeed = 200;

void eight_processes_keep_the_window(
    const std::function<std::shared_ptr<RateStateStore>()>& store) {
  sites_test::TempDir dir;
  const double start = wall_clock_seconds();
  const Clock fast = [start] { return kMay1 + (wall_clock_seconds() - start) * kSpeed; };
  const std::vector<double> allowed = from_children(8, [&] {
    auto helper = helper_on(dir.path(), window_site(), store(), fast);
    std::vector<double> times;
    while (fast() < kMay1 + 150) {
      const auto result = helper->check_with_status(kDomain);
      if (!result->status.refused) times.push_back(result->after.last_visit_time.value_or(0));
    }
    return times;
  });
  // Every 60 s stretch holds at most 5, and the windows were used: 5 in each of the first two.
  for (std::size_t i = 5; i < allowed.size(); ++i) {
    ASSERT_GE(allowed[i] - allowed[i - 5], 60) << "six allowed visits within 60 s";
  }
  EXPECT_GE(allowed.size(), 10u);
  EXPECT_LE(allowed.size(), 15u);
}

void a_pause_refuses_the_other_processes(
    const std::function<std::shared_ptr<RateStateStore>()>& store) {
  sites_test::TempDir dir;
  const Clock wall = [] { return wall_clock_seconds(); };
  auto reporter = helper_on(dir.path(), window_site(), store(), wall);
  ASSERT_FALSE(reporter->check(kDomain).refused);
  const auto r = reporter->penalize_retry_after(kDomain, "3600", "HTTP 429");
  ASSERT_TRUE(r && r->paused);
  const std::vector<double> refused = from_children(4, [&] {
    auto helper = helper_on(dir.path(), window_site(), store(), wall);
    const Status s = helper->check(kDomain, "download", 1);
    const bool paused = s.refused && s.message.find("站点要求暂停访问至") != std::string::npos &&
                        s.message.ends_with("，原因：HTTP 429");
    return std::vector<double>{paused ? 1.0 : 0.0};
  });
  EXPECT_EQ(refused, (std::vector<double>{1, 1, 1, 1}));
  ASSERT_TRUE(reporter->reset(kDomain));
  EXPECT_FALSE(reporter->check(kDomain).refused);
}

TEST(RulesAcrossProcesses, EightProcessesKeepAWindowThroughSqlite) {
  sites_test::TempDir dir;
  const fs::path file = dir / "ratelimit.db";
  SqliteRateStore create(file);
  eight_processes_keep_the_window([&] { return std::make_shared<SqliteRateStore>(file); });
}

TEST(RulesAcrossProcesses, APauseReportedByOneProcessRefusesTheOthersThroughSqlite) {
  sites_test::TempDir dir;
  const fs::path file = dir / "ratelimit.db";
  SqliteRateStore create(file);
  a_pause_refuses_the_other_processes([&] { return std::make_shared<SqliteRateStore>(file); });
}

RedisRateStoreOptions redis_options(const sites_test::RedisServer& server) {
  RedisRateStoreOptions o;
  o.url = server.unix_url();
  o.timeout = std::chrono::seconds(2);
  return o;
}

TEST(RulesAcrossProcesses, EightProcessesKeepAWindowThroughRedis) {
  if (sites_test::RedisServer::binary().empty()) GTEST_SKIP() << "redis-server not installed";
  sites_test::RedisServer server;
  eight_processes_keep_the_window(
      [&] { return std::make_shared<RedisRateStore>(redis_options(server)); });
}

TEST(RulesAcrossProcesses, APauseReportedByOneProcessRefusesTheOthersThroughRedis) {
  if (sites_test::RedisServer::binary().empty()) GTEST_SKIP() << "redis-server not installed";
  sites_test::RedisServer server;
  a_pause_refuses_the_other_processes(
      [&] { return std::make_shared<RedisRateStore>(redis_options(server)); });
}

// Eight threads get the same 429 at once and each reports it: one event, one pause, escalated
// once, in every store.
TEST(RulesAcrossThreads, EscalationCountsEventsNotResponses) {
  sites_test::TempDir dir;
  std::unique_ptr<sites_test::RedisServer> server;
  std::vector<std::pair<std::string, std::shared_ptr<RateStateStore>>> stores = {
      {"own limiters", nullptr},
      {"memory", std::make_shared<MemoryRateStore>()},
      {"sqlite", std::make_shared<SqliteRateStore>(dir / "ratelimit.db")}};
  if (!sites_test::RedisServer::binary().empty()) {
    server = std::make_unique<sites_test::RedisServer>();
    stores.emplace_back("redis", std::make_shared<RedisRateStore>(redis_options(*server)));
  }
  for (auto& [name, store] : stores) {
    SCOPED_TRACE(name);
    sites_test::TempDir home;
    const double now = wall_clock_seconds();
    auto helper = helper_on(
        home.path(), window_site(), store, [now] { return now; }, 60);
    std::atomic<int> ready{0};
    std::atomic<int> new_events{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        ready.fetch_add(1);
        while (ready.load() < 8) std::this_thread::yield();
        const auto r = helper->penalize(kDomain, now + 2, "429");
        if (r && r->new_event) new_events.fetch_add(1);
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(new_events.load(), 1);
    const auto status = helper->status(kDomain);
    ASSERT_TRUE(status && status->pause);
    EXPECT_EQ(status->pause->events, 1);
    EXPECT_EQ(status->pause->until, now + 60);  // the first escalated pause, once
  }
}

}  // namespace
