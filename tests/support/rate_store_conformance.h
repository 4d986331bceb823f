// One table of rate checks that every state store must answer exactly as the pure decision
// function and the in-process limiter do: the worked example of the limiter's documentation
// and a few hundred random traces, step by step (outcome, count, last visit time, message),
// and status reads that agree with checks.
//
// To run it against another store, include this header in exactly one test file of that
// store and instantiate the suite with a factory (the store's tests start their own server):
//
//   INSTANTIATE_TEST_SUITE_P(Redis, RateStoreConformance,
//                            ::testing::Values(sites_test::StoreFactory{
//                                "redis", [](const std::filesystem::path& dir) {
//                                  return make_my_redis_store(dir);
//                                }}),
//                            sites_test::store_factory_name);
//
// Checks go with RateLimitClock::client and times on a 1/64 s grid, exact both as doubles and as
// whole microseconds, so a store that counts in microseconds must give the same answers.
// Every trace uses a domain of its own, so one store serves the whole suite.
#ifndef TESTS_SUPPORT_RATE_STORE_CONFORMANCE_H_
#define TESTS_SUPPORT_RATE_STORE_CONFORMANCE_H_

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/helper/sites/rate/rate_rules.h"
#include "app/helper/sites/rate/rate_store.h"
#include "app/helper/sites/site_rate_limiter.h"
#include "tests/support/rate_traces.h"
#include "tests/support/temp_dir.h"

namespace sites_test {

struct StoreFactory {
  std::string name;
  // Makes the store under test; `dir` is a scratch directory of the test.
  std::function<std::shared_ptr<siteshelper::helper::sites::RateStateStore>(
      const std::filesystem::path&)>
      make;
};

inline void PrintTo(const StoreFactory& factory, std::ostream* os) { *os << factory.name; }

inline std::string store_factory_name(const ::testing::TestParamInfo<StoreFactory>& info) {
  return info.param.name;
}

class RateStoreConformance : public ::testing::TestWithParam<StoreFactory> {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "CST-8", 1);
    tzset();
  }
  void SetUp() override { store_ = GetParam().make(dir_.path()); }

  static siteshelper::helper::sites::RateRequest request(const std::string& domain, const Trace& t,
                                                         double now) {
    using siteshelper::core::RateLimitClock;
    using siteshelper::helper::sites::RateLimits;
    return {domain, RateLimits::from(t.limit_interval, t.limit_count, t.limit_seconds),
            RateLimitClock::client, now, std::nullopt};
  }

  TempDir dir_;
  std::shared_ptr<siteshelper::helper::sites::RateStateStore> store_;
};

// Every step of every trace: the pure function, the in-process limiter and the store agree.
TEST_P(RateStoreConformance, ChecksMatchTheDecisionFunctionAndTheLimiterStepByStep) {
  using namespace siteshelper::helper::sites;
  const std::vector<Trace> traces = conformance_traces();
  for (std::size_t i = 0; i < traces.size(); ++i) {
    const Trace& t = traces[i];
    const std::string domain = "trace" + std::to_string(i) + ".example";
    const RateLimits limits = RateLimits::from(t.limit_interval, t.limit_count, t.limit_seconds);
    double now = 0;
    SiteRateLimiter limiter(t.limit_interval, t.limit_count, t.limit_seconds,
                            [&now] { return now; });
    RateState reference;
    for (std::size_t step = 0; step < t.times.size(); ++step) {
      SCOPED_TRACE("trace " + std::to_string(i) + " step " + std::to_string(step));
      now = t.times[step];
      const RateDecision expected = decide(limits, reference, now);
      const Status expected_status = decision_status(expected, limits);
      const Status from_limiter = limiter.check_rate_limit();
      const RateReply reply = store_->check(request(domain, t, now));
      const Status from_store =
          refusal_status(reply.refused_by, limits, reply.state.last_visit_time);
      ASSERT_EQ(from_limiter, expected_status);
      ASSERT_EQ(from_store, expected_status);
      ASSERT_EQ(reply.refused_by, expected.refused_by);
      ASSERT_EQ(reply.state, expected.state);
      ASSERT_EQ(limiter.state(), expected.state);
      reference = expected.state;
    }
  }
}

// The worked example's refusal messages, byte for byte.
TEST_P(RateStoreConformance, WorkedExampleGivesTheDocumentedMessages) {
  using namespace siteshelper::helper::sites;
  const Trace example = conformance_traces().front();
  std::vector<std::string> messages;
  for (double at : example.times) {
    const RateReply reply = store_->check(request("worked.example", example, at));
    messages.push_back(
        refusal_status(reply.refused_by, RateLimits{60, 3, 10}, reply.state.last_visit_time)
            .message);
  }
  const std::string spacing0800 =
      "触发流控规则，访问间隔不得小于 10 秒，上次访问时间：2024-05-01 08:00:00";
  const std::string count0830 =
      "触发流控规则，60 秒内访问次数不得超过 3 次，上次访问时间：2024-05-01 08:00:30";
  const std::string spacing0131 =
      "触发流控规则，访问间隔不得小于 10 秒，上次访问时间：2024-05-01 08:01:31";
  const std::vector<std::string> expected = {"",        spacing0800, "", "",          count0830,
                                             count0830, count0830,   "", spacing0131, ""};
  EXPECT_EQ(messages, expected);
}

// For random limits, states and times: status says allowed exactly when a check would allow,
// a check at the next allowed time allows, and a status read records nothing.
TEST_P(RateStoreConformance, StatusAgreesWithCheck) {
  using namespace siteshelper::helper::sites;
  std::mt19937_64 rng(7);
  const std::vector<Trace> traces = conformance_traces();
  for (std::size_t i = 0; i < traces.size(); ++i) {
    const Trace& t = traces[i];
    const std::string domain = "status" + std::to_string(i) + ".example";
    for (std::size_t step = 0; step < t.times.size(); ++step) {
      SCOPED_TRACE("trace " + std::to_string(i) + " step " + std::to_string(step));
      const double now = t.times[step];
      const RateStatus before = store_->status(request(domain, t, now));
      ASSERT_EQ(store_->status(request(domain, t, now)), before) << "a status read changed state";
      const RateCheckResult checked = store_->check_with_status(request(domain, t, now));
      ASSERT_EQ(before.allowed_now, !checked.status.refused);
      if (!before.allowed_now && before.next_allowed_time) {
        ASSERT_GE(*before.next_allowed_time, now);
        // A check at the next allowed time, on a twin of this state (seeded through the floor)
        // so that the trace goes on. Only for times a real clock reaches.
        constexpr double kLatestRealTime = 4e12;
        if (*before.next_allowed_time < kLatestRealTime) {
          const std::string twin_domain = domain + ".twin" + std::to_string(step);
          auto twin = request(twin_domain, t, *before.next_allowed_time);
          twin.floor = RateState{before.last_visit_time.value_or(0), before.count};
          ASSERT_TRUE(store_->check(twin).allowed());
        }
      }
      if (before.allowed_now) {
        ASSERT_EQ(before.next_allowed_time, now);
      }
      // Random extra reads in between must not disturb the trace.
      if (rng() % 4 == 0) store_->status(request(domain, t, now + 1));
    }
  }
}

struct FloorCase {
  const char* name;
  siteshelper::helper::sites::RateLimits
      limits;  // the spacing rule is added to keep every check refused
  siteshelper::helper::sites::RateState stored, floor, merged;
};

// A floor (visits a process allowed while the store was away) merges into the stored state as
// merge_floor() says, whichever side's last visit is the later: the stored state may have
// been stamped by another clock, later than the visits the floor counts. Refused checks, so
// that what is read back is the merge itself; merging the floor again changes nothing.
TEST_P(RateStoreConformance, AFloorMergesIntoTheStoredStateWhateverItsTime) {
  using namespace siteshelper::helper::sites;
  constexpr std::int64_t kRefusing = 1'000'000'000;  // spacing: every check here is refused
  const std::vector<FloorCase> cases = {
      {"a later floor with fewer visits keeps the stored count",
       {3600, 10, 0},
       {1000, 5},
       {1010, 3},
       {1010, 5}},
      {"an earlier floor with more visits raises the count",
       {3600, 10, 0},
       {1010, 3},
       {1000, 5},
       {1010, 5}},
      {"an earlier floor whose run was over adds nothing",
       {60, 10, 0},
       {5000, 1},
       {1000, 5},
       {5000, 1}},
      {"a later floor after the stored run was over stands alone",
       {60, 10, 0},
       {1000, 5},
       {5000, 2},
       {5000, 2}},
      {"without the count rule the later visit is kept", {0, 0, 0}, {1000, 0}, {990, 0}, {1000, 0}},
  };
  for (const FloorCase& c : cases) {
    SCOPED_TRACE(c.name);
    const RateLimits limits{c.limits.limit_interval, c.limits.limit_count, kRefusing};
    ASSERT_EQ(merge_floor(limits, c.stored, c.floor), c.merged);
    const std::string domain = std::string("floor.") + c.name;
    const double now = std::max(c.stored.last_visit_time, c.floor.last_visit_time) + 1;
    RateRequest request{domain, limits, siteshelper::core::RateLimitClock::client, now, c.stored};
    ASSERT_EQ(store_->check(request).state, c.stored);  // seeded through a floor of its own
    request.floor = c.floor;
    ASSERT_EQ(store_->check(request).state, c.merged);
    ASSERT_EQ(store_->check(request).state, c.merged);
    request.floor.reset();
    ASSERT_EQ(store_->peek(request).state, c.merged);
  }
}

// Random traces with every rule at once: windows for every kind and for one, kinds and costs,
// pauses reported (some again within the pause, some asking for none) and resets. The pure
// function, the in-process limiter and the store give the same outcome, state, history and
// message at every step.
TEST_P(RateStoreConformance, TracesWithWindowsPausesKindsAndCostsMatch) {
  using namespace siteshelper::helper::sites;
  std::mt19937_64 rng(22);
  auto pick = [&](std::uint64_t n) { return static_cast<std::int64_t>(rng() % n); };
  const PauseEscalation escalation{5, 2, 40};
  const char* kinds[] = {"search", "download", "rss"};
  for (int trace = 0; trace < 60; ++trace) {
    const std::string domain = "mixed" + std::to_string(trace) + ".example";
    std::vector<RateWindowRule> windows;
    for (std::int64_t w = pick(4); w > 0; --w) {
      windows.push_back({1 + pick(30), 1 + pick(6), pick(3) == 0 ? "" : kinds[pick(3)]});
    }
    RateLimits limits{pick(3) == 0 ? 20 : 0, pick(2) == 0 ? 4 : 0, pick(3) == 0 ? 2 : 0,
                      make_rate_rules(windows)};
    double now = 1714521600;
    SiteRateLimiter limiter(limits.limit_interval, limits.limit_count, limits.limit_seconds,
                            [&now] { return now; });
    limiter.set_rules(limits.rules);
    RateState state;
    RateHistory history;
    for (int step = 0; step < 80; ++step) {
      SCOPED_TRACE("trace " + std::to_string(trace) + " step " + std::to_string(step));
      now += static_cast<double>(pick(6 * 64)) / 64;
      const std::int64_t action = pick(20);
      if (action == 0) {
        limiter.reset();
        store_->reset(domain);
        state = {};
        history = {};
        continue;
      }
      if (action <= 2) {
        const double until = now + static_cast<double>(pick(20 * 64) - 64) / 64;
        const PenaltyResult expected =
            apply_penalty(history, now, until, "429 \x1b[2J", escalation);
        const PenaltyResult local = limiter.penalize(until, "429 \x1b[2J", escalation);
        const PenaltyResult stored =
            store_->penalize({domain, siteshelper::core::RateLimitClock::client, now, until,
                              "429 \x1b[2J", escalation});
        for (const PenaltyResult* r : {&local, &stored}) {
          ASSERT_EQ(r->paused, expected.paused);
          ASSERT_EQ(r->extended, expected.extended);
          ASSERT_EQ(r->new_event, expected.new_event);
          ASSERT_EQ(r->until, expected.until);
          ASSERT_EQ(r->why_none.empty(), expected.why_none.empty());
        }
        ASSERT_EQ(limiter.history(), history);
        continue;
      }
      const Visit visit{kinds[pick(3)], 1 + pick(3)};
      const VisitDecision expected = decide_visit(limits, state, history, now, visit);
      const Status expected_status = visit_status(expected, limits, history);
      const Status from_limiter = limiter.check_rate_limit(visit);
      RateRequest request{domain, limits, siteshelper::core::RateLimitClock::client, now,
                          std::nullopt};
      request.visit = visit;
      const RateReply reply = store_->check(request);
      ASSERT_EQ(from_limiter, expected_status);
      ASSERT_EQ(visit_status(reply.decision(), limits, reply.history), expected_status);
      ASSERT_EQ(reply.refused_by, expected.refused_by);
      ASSERT_EQ(reply.state, expected.state);
      ASSERT_EQ(reply.history, history);
      ASSERT_EQ(limiter.state(), expected.state);
      ASSERT_EQ(limiter.history(), history);
      state = expected.state;
      // What status says agrees with the check that follows.
      const RateStatus status = store_->status(request);
      RateHistory scratch = history;
      ASSERT_EQ(status.allowed_now, decide_visit(limits, state, scratch, now, visit).allowed());
    }
  }
}

// A log long enough that visits leave it in batches (a window of 150 an hour, a check every
// 30 s for five hours), with downloads that a 30-day window keeps at its front: the store
// keeps the very log the pure function keeps, and it stays bounded by the windows' counts.
TEST_P(RateStoreConformance, ALongLogLeavesAsThePureFunctionSays) {
  using namespace siteshelper::helper::sites;
  RateLimits limits{
      0, 0, 0, make_rate_rules({{60, 4, "search"}, {3600, 150, ""}, {2592000, 25, "download"}})};
  RateState state;
  RateHistory history;
  RateRequest request{"long.example", limits, siteshelper::core::RateLimitClock::client, 1714521600,
                      std::nullopt};
  for (int step = 0; step < 600; ++step, request.now += 30) {
    SCOPED_TRACE("step " + std::to_string(step));
    request.visit = Visit{step % 7 == 0 ? "download" : "search", 1};
    const VisitDecision expected = decide_visit(limits, state, history, request.now, request.visit);
    const RateReply reply = store_->check(request);
    ASSERT_EQ(reply.refused_by, expected.refused_by);
    ASSERT_EQ(reply.history, history);
    state = expected.state;
  }
  // Never more than twice what the windows can count together.
  EXPECT_LE(history.visits.size(), 2 * (4u + 150u + 25u));
}

// Logs a store cannot simply append to: clock readings up to a minute late (a visit logged
// before newer ones), a new kind now and then, and more kinds than a store's compact records
// keep apart. The store keeps the very log the pure function keeps, and decides the same.
TEST_P(RateStoreConformance, LateReadingsAndManyKindsMatch) {
  using namespace siteshelper::helper::sites;
  std::mt19937_64 rng(2222);
  auto pick = [&](std::uint64_t n) { return static_cast<std::int64_t>(rng() % n); };
  for (const int kinds : {3, 12}) {
    SCOPED_TRACE(std::to_string(kinds) + " kinds");
    const RateLimits limits{0, 0, 0, make_rate_rules({{90, 20, ""}, {20, 3, "k1"}})};
    RateState state;
    RateHistory history;
    double newest = 1714521600;
    const std::string domain = "late" + std::to_string(kinds) + ".example";
    RateRequest request{domain, limits, siteshelper::core::RateLimitClock::client, newest,
                        std::nullopt};
    for (int step = 0; step < 150; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      newest += static_cast<double>(pick(8 * 16)) / 16;
      request.now = pick(4) == 0 ? newest - static_cast<double>(pick(60)) : newest;
      const std::string kind = "k" + std::to_string(pick(static_cast<std::uint64_t>(kinds)));
      request.visit = Visit{kind, 1 + pick(2)};
      const VisitDecision expected =
          decide_visit(limits, state, history, request.now, request.visit);
      const RateReply reply = store_->check(request);
      ASSERT_EQ(reply.refused_by, expected.refused_by);
      ASSERT_EQ(reply.state, expected.state);
      ASSERT_EQ(reply.history, history);
      state = expected.state;
    }
  }
}

}  // namespace sites_test

#endif  // TESTS_SUPPORT_RATE_STORE_CONFORMANCE_H_
