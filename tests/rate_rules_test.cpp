// The status derived from the decision function: for random limits, states and times it says
// "allowed now" exactly when a check would allow, its next allowed time is the earliest time
// a check allows, and "never" means never. The step-by-step checks are in the store
// conformance table (tests/support/rate_store_conformance.h).
#include "app/helper/sites/rate/rate_rules.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/rate_traces.h"

namespace {

using siteshelper::helper::sites::decide;
using siteshelper::helper::sites::rate_status;
using siteshelper::helper::sites::RateLimits;
using siteshelper::helper::sites::RateRule;
using siteshelper::helper::sites::RateState;

double random_time(std::mt19937_64& rng) {
  switch (rng() % 5) {
    case 0:
      return 0;
    case 1:
      return sites_test::kTraceStart + static_cast<double>(rng() % 100'000) / 64;
    case 2:
      return sites_test::kTraceStart - static_cast<double>(rng() % 1000);
    case 3:
      return 1e15 + static_cast<double>(rng() % 1000);
    default:
      return static_cast<double>(rng() % 4'000'000'000ULL);
  }
}

TEST(RateStatusTest, AgreesWithTheDecisionAndFindsTheEarliestAllowedTime) {
  std::mt19937_64 rng(99);
  constexpr int kCases = 20'000;
  for (int i = 0; i < kCases; ++i) {
    const RateLimits limits =
        RateLimits::from(sites_test::random_limit(rng), sites_test::random_limit(rng),
                         sites_test::random_limit(rng));
    const std::int64_t bound =
        limits.limit_count > 0 && limits.limit_count < 100 ? limits.limit_count : 5;
    const RateState state{random_time(rng), static_cast<std::int64_t>(rng() % (bound + 1))};
    const double now = random_time(rng);
    SCOPED_TRACE("limits " + std::to_string(limits.limit_interval) + "/" +
                 std::to_string(limits.limit_count) + "/" + std::to_string(limits.limit_seconds) +
                 " state " + std::to_string(state.last_visit_time) + "," +
                 std::to_string(state.count) + " now " + std::to_string(now));
    const auto status = rate_status(limits, state, now);
    const auto decision = decide(limits, state, now);
    ASSERT_EQ(status.allowed_now, decision.allowed());
    ASSERT_EQ(status.refusing_rule, decision.refused_by);
    ASSERT_EQ(status.count, state.count);
    if (status.next_allowed_time) {
      const double next = *status.next_allowed_time;
      ASSERT_GE(next, now);
      ASSERT_TRUE(decide(limits, state, next).allowed());
      if (next > now) {
        const double before = std::nextafter(next, -std::numeric_limits<double>::infinity());
        ASSERT_FALSE(decide(limits, state, before).allowed()) << "not the earliest";
      }
    } else {
      ASSERT_FALSE(status.allowed_now);
      for (double later : {1.0, 1e6, 1e12, 1e18}) {
        ASSERT_FALSE(decide(limits, state, now + later).allowed()) << "allowed after all";
      }
    }
    if (limits.count_rule_on()) {
      ASSERT_TRUE(status.remaining_in_run);
      ASSERT_GE(*status.remaining_in_run, 0);
    } else {
      ASSERT_FALSE(status.remaining_in_run);
      ASSERT_FALSE(status.run_ends_at);
    }
  }
}

// The worked example's state after 08:00:30: the run is full, so the next visit is the first
// one more than 60 seconds after the last.
TEST(RateStatusTest, WorkedExampleRunIsFull) {
  const double last = sites_test::kTraceStart + 30;
  const auto status = rate_status({60, 3, 10}, {last, 3}, sites_test::kTraceStart + 45);
  EXPECT_FALSE(status.allowed_now);
  EXPECT_EQ(status.refusing_rule, RateRule::count);
  EXPECT_EQ(status.remaining_in_run, 0);
  EXPECT_EQ(status.run_ends_at, last + 60);
  ASSERT_TRUE(status.next_allowed_time);
  EXPECT_GT(*status.next_allowed_time, last + 60);
  EXPECT_LT(*status.next_allowed_time, last + 60 + 1e-6);
  EXPECT_EQ(status.last_visit_time, last);
}

}  // namespace
