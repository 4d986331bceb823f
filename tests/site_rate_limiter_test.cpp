/*
 * Drives a rate limiter through a clock that each test sets by hand, and checks refusals, message
 * text, and the count and last visit left behind. Two rules meet here: a minimum gap since the
 * last allowed check, and a maximum number of checks in a run that ends once the gap since the
 * last allowed check exceeds the interval. The limiter carries state from one call to the next, so
 * the order of checks within a test matters. Expected texts come from two small builders, and the
 * fixture fixes the time zone because the messages show local time.
 */
#include "app/helper/sites/site_rate_limiter.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

namespace siteshelper::helper::sites {

// Lets a failed comparison of whole Status values print readably. GoogleTest finds it by
// argument-dependent lookup, so it has to stay in the namespace of Status and outside the unnamed
// one.
void PrintTo(const Status& s, std::ostream* os) {
  *os << "{" << (s.refused ? "refused" : "allowed") << ", \"" << s.message << "\"}";
}

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// 2024-05-01 08:00:00 in the fixed test zone, UTC+8.
constexpr double kMay1At8 = 1714521600;

const std::string kSpacing = "触发流控规则，访问间隔不得小于 ";
const std::string kCount = "触发流控规则，";

// Builds the refusal text for the spacing rule. The last visit is passed in already formatted, so
// a test can also give forms that are not a date, such as "nan".
std::string spacing_message(std::int64_t seconds, const std::string& last) {
  return kSpacing + std::to_string(seconds) + " 秒，上次访问时间：" + last;
}

std::string count_message(std::int64_t interval, std::int64_t count, const std::string& last) {
  return kCount + std::to_string(interval) + " 秒内访问次数不得超过 " + std::to_string(count) +
         " 次，上次访问时间：" + last;
}

// A limiter whose clock the test sets.
class LimiterTest : public ::testing::Test {
 protected:
  // POSIX zone strings count westward, so "CST-8" means eight hours ahead of UTC. The setting
  // belongs to the whole process and is not put back afterwards.
  void SetUp() override {
    // A POSIX zone string, so that no time zone database is needed.
    setenv("TZ", "CST-8", 1);
    // Makes the C library take up the new TZ value before a message is formatted.
    tzset();
  }

  SiteRateLimiter make(std::optional<std::int64_t> interval, std::optional<std::int64_t> count,
                       std::optional<std::int64_t> seconds) {
    // The lambda holds the fixture's address and reads now_ at call time, so a later change of
    // now_ reaches limiters already made. A limiter must therefore not be used after its fixture
    // is gone.
    return SiteRateLimiter(interval, count, seconds, [this] { return now_; });
  }

  Status check_at(SiteRateLimiter& limiter, double t) {
    now_ = t;
    return limiter.check_rate_limit();
  }

  double now_ = 0;
};

// One limiter under both rules: at most 3 checks per run, 60 s to end a run, 10 s spacing. At 45
// the gap is 15 s, so spacing passes, but the count is already 3. At 90 the gap from 30 is exactly
// 60 and still refuses; at 91 it is 61, so the count starts again at 1.
TEST_F(LimiterTest, WorkedExample) {
  struct Row {
    int offset;  // seconds after 08:00:00
    bool refused;
    std::string message;
    std::int64_t count_after;
    int last_visit_offset;
  };
  const std::string at0 = "2024-05-01 08:00:00";
  const std::string at30 = "2024-05-01 08:00:30";
  const std::string at91 = "2024-05-01 08:01:31";
  const Row rows[] = {
      {0, false, "", 1, 0},
      {5, true, spacing_message(10, at0), 1, 0},
      {12, false, "", 2, 12},
      {30, false, "", 3, 30},
      {45, true, count_message(60, 3, at30), 3, 30},
      {80, true, count_message(60, 3, at30), 3, 30},
      {90, true, count_message(60, 3, at30), 3, 30},
      {91, false, "", 1, 91},
      {95, true, spacing_message(10, at91), 1, 91},
      {101, false, "", 2, 101},
  };
  SiteRateLimiter limiter = make(60, 3, 10);
  // Each row relies on the state left by the rows before it, so rows can't be reordered or dropped
  // on their own.
  for (const Row& row : rows) {
    SCOPED_TRACE("08:00:00 + " + std::to_string(row.offset));
    auto [refused, message] = check_at(limiter, kMay1At8 + row.offset);
    EXPECT_EQ(refused, row.refused);
    EXPECT_EQ(message, row.message);
    EXPECT_EQ(limiter.count(), row.count_after);
    // Exact comparison is fine: whole seconds of this size have exact double values. After a
    // refused row this also shows that the last visit did not move.
    EXPECT_EQ(limiter.last_visit_time(), kMay1At8 + row.last_visit_offset);
  }
  // The two messages, spelled out once byte for byte.
  EXPECT_EQ(spacing_message(10, at0),
            "\xe8\xa7\xa6\xe5\x8f\x91\xe6\xb5\x81\xe6\x8e\xa7\xe8\xa7\x84\xe5\x88\x99\xef\xbc\x8c"
            "\xe8\xae\xbf\xe9\x97\xae\xe9\x97\xb4\xe9\x9a\x94\xe4\xb8\x8d\xe5\xbe\x97\xe5\xb0\x8f"
            "\xe4\xba\x8e 10 \xe7\xa7\x92\xef\xbc\x8c\xe4\xb8\x8a\xe6\xac\xa1\xe8\xae\xbf\xe9\x97"
            "\xae\xe6\x97\xb6\xe9\x97\xb4\xef\xbc\x9a"
            "2024-05-01 08:00:00");
  EXPECT_EQ(count_message(60, 3, at30),
            "\xe8\xa7\xa6\xe5\x8f\x91\xe6\xb5\x81\xe6\x8e\xa7\xe8\xa7\x84\xe5\x88\x99\xef\xbc\x8c"
            "60 \xe7\xa7\x92\xe5\x86\x85\xe8\xae\xbf\xe9\x97\xae\xe6\xac\xa1\xe6\x95\xb0\xe4\xb8"
            "\x8d\xe5\xbe\x97\xe8\xb6\x85\xe8\xbf\x87 3 \xe6\xac\xa1\xef\xbc\x8c\xe4\xb8\x8a\xe6"
            "\xac\xa1\xe8\xae\xbf\xe9\x97\xae\xe6\x97\xb6\xe9\x97\xb4\xef\xbc\x9a"
            "2024-05-01 08:00:30");
}

// An absent limit reads back as 0, while negative and extreme values are kept as given, neither
// clamped nor rejected.
TEST_F(LimiterTest, ConstructionStoresLimits) {
  SiteRateLimiter none = make(std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(none.limit_interval(), 0);
  EXPECT_EQ(none.limit_count(), 0);
  EXPECT_EQ(none.limit_seconds(), 0);
  EXPECT_EQ(none.last_visit_time(), 0);
  EXPECT_EQ(none.count(), 0);

  SiteRateLimiter given = make(-7, kMax, kMin);
  EXPECT_EQ(given.limit_interval(), -7);
  EXPECT_EQ(given.limit_count(), kMax);
  EXPECT_EQ(given.limit_seconds(), kMin);
}

// The count rule needs both its interval and its count, so a zero in either switches it off. These
// zeros are passed as present values, unlike the absent limits in other tests.
TEST_F(LimiterTest, NoRuleAllowsEverythingAndOnlyMovesLastVisit) {
  for (auto [interval, count, seconds] :
       {std::tuple<int, int, int>{0, 0, 0}, {60, 0, 0}, {0, 3, 0}}) {
    SiteRateLimiter limiter = make(interval, count, seconds);
    // A repeated reading, a step back and a fraction: the last visit follows each of them exactly.
    for (double t : {100.0, 100.0, 99.0, 100.5}) {
      EXPECT_EQ(check_at(limiter, t), (Status{false, ""}));
      EXPECT_EQ(limiter.last_visit_time(), t);
      EXPECT_EQ(limiter.count(), 0);
    }
  }
}

TEST_F(LimiterTest, SpacingBoundary) {
  SiteRateLimiter limiter = make(std::nullopt, std::nullopt, 10);
  EXPECT_FALSE(check_at(limiter, kMay1At8).refused);
  // Doubles near 1.7e9 are less than a microsecond apart, so the 9.999 s gap survives the addition
  // and stays below 10.
  EXPECT_TRUE(check_at(limiter, kMay1At8 + 9.999).refused);
  EXPECT_FALSE(check_at(limiter, kMay1At8 + 10).refused);  // equal passes
  EXPECT_EQ(limiter.last_visit_time(), kMay1At8 + 10);
  EXPECT_EQ(limiter.count(), 0);
}

TEST_F(LimiterTest, CountBoundaries) {
  SiteRateLimiter limiter = make(60, 2, std::nullopt);
  EXPECT_FALSE(check_at(limiter, kMay1At8).refused);
  EXPECT_FALSE(check_at(limiter, kMay1At8 + 1).refused);
  EXPECT_EQ(limiter.count(), 2);
  // count == limit_count refuses; a gap of exactly limit_interval does not end the run.
  EXPECT_TRUE(check_at(limiter, kMay1At8 + 1).refused);
  EXPECT_TRUE(check_at(limiter, kMay1At8 + 61).refused);
  // The last allowed check was at +1, so the gap is 60.001 s, just above 60. The run ends and this
  // check is the first of a new one.
  EXPECT_FALSE(check_at(limiter, kMay1At8 + 61.001).refused);
  EXPECT_EQ(limiter.count(), 1);
}

// The gap is measured from the last allowed check, at 1000. At 1005 it is 5, not above the
// interval; at 1006 it is 6 and passes. If refusals moved the last visit, the gap at 1006 would be
// 1 and a caller that kept retrying would never get through.
TEST_F(LimiterTest, RefusedChecksDoNotProlongThePause) {
  SiteRateLimiter limiter = make(5, 1, std::nullopt);
  EXPECT_FALSE(check_at(limiter, 1000).refused);
  for (int t = 1001; t <= 1005; ++t) EXPECT_TRUE(check_at(limiter, t).refused) << t;
  EXPECT_EQ(limiter.last_visit_time(), 1000);
  EXPECT_FALSE(check_at(limiter, 1006).refused);
}

// At +5 both rules would refuse, since 5 < 10 and the count is 1 of 1, and the spacing text is the
// one reported. At +20 only the count rule still refuses.
TEST_F(LimiterTest, SpacingMessageWinsOverCountMessage) {
  SiteRateLimiter limiter = make(60, 1, 10);
  EXPECT_FALSE(check_at(limiter, kMay1At8).refused);
  EXPECT_EQ(check_at(limiter, kMay1At8 + 5).message, spacing_message(10, "2024-05-01 08:00:00"));
  EXPECT_EQ(check_at(limiter, kMay1At8 + 20).message, count_message(60, 1, "2024-05-01 08:00:00"));
}

// A new limiter has last visit 0, so the first elapsed time is the whole clock value, 1714521600
// s. That exceeds both 10 and 60, so the check passes and starts a run.
TEST_F(LimiterTest, FirstCheckMeasuresFromZero) {
  SiteRateLimiter counted = make(60, 3, 10);
  EXPECT_EQ(check_at(counted, kMay1At8), (Status{false, ""}));
  EXPECT_EQ(counted.count(), 1);
  EXPECT_EQ(counted.last_visit_time(), kMay1At8);

  // A limit above the whole clock value refuses even the first check, and the message shows
  // the never-set last visit, the epoch, in local time.
  SiteRateLimiter wide = make(std::nullopt, std::nullopt, 2'000'000'000);
  EXPECT_EQ(check_at(wide, kMay1At8),
            (Status{true, spacing_message(2'000'000'000, "1970-01-01 08:00:00")}));
  EXPECT_EQ(wide.last_visit_time(), 0);
}

TEST_F(LimiterTest, ClockSetBack) {
  SiteRateLimiter limiter = make(60, 1, 10);
  EXPECT_FALSE(check_at(limiter, kMay1At8).refused);
  // Negative elapsed time: below limit_seconds, and never above limit_interval.
  EXPECT_TRUE(check_at(limiter, kMay1At8 - 3600).refused);
  // Shows that the refused check an hour earlier left the last visit alone: the gap is 9 s. Had
  // the last visit moved back, it would be 3609 s and the check would pass.
  EXPECT_TRUE(check_at(limiter, kMay1At8 + 9).refused);
  EXPECT_EQ(check_at(limiter, kMay1At8 + 10).message, count_message(60, 1, "2024-05-01 08:00:00"));
  EXPECT_FALSE(check_at(limiter, kMay1At8 + 61).refused);
}

TEST_F(LimiterTest, NegativeLimits) {
  // Negative spacing refuses only when the clock went back by more than its size.
  SiteRateLimiter spacing = make(std::nullopt, std::nullopt, -5);
  EXPECT_FALSE(check_at(spacing, 100).refused);
  EXPECT_FALSE(check_at(spacing, 95).refused);
  // The check at 95 was allowed (-5 is not below -5) and became the last visit. Now 89 - 95 = -6
  // is below -5, and 95 s after the epoch is 08:01:35 local time.
  EXPECT_EQ(check_at(spacing, 89), (Status{true, spacing_message(-5, "1970-01-01 08:01:35")}));

  // A negative count is always exhausted.
  SiteRateLimiter count = make(60, -1, std::nullopt);
  // The elapsed 100 s is above the interval of 60, yet a fresh count of 0 is already no less than
  // -1, so the end of a run does not help.
  EXPECT_EQ(check_at(count, 100), (Status{true, count_message(60, -1, "1970-01-01 08:00:00")}));
  EXPECT_EQ(count.count(), 0);

  // A negative interval ends the run at every forward-going check.
  SiteRateLimiter interval = make(-1, 1, std::nullopt);
  // The gaps are 100, 0 and 1, each above -1, so the count limit of 1 is never reached, even when
  // the clock stands still.
  for (double t : {100.0, 100.0, 101.0}) EXPECT_FALSE(check_at(interval, t).refused) << t;
  EXPECT_TRUE(check_at(interval, 99.5).refused);  // elapsed -1.5 is not above -1
}

TEST_F(LimiterTest, LimitsBeyondDoublePrecisionCompareExactly) {
  // 2^53 + 1 is not a double; converting it would round to 2^53 and let an elapsed time of
  // exactly 2^53 pass.
  constexpr std::int64_t kOddLimit = (std::int64_t{1} << 53) + 1;
  constexpr double kTwoTo53 = 9007199254740992.0;
  SiteRateLimiter spacing = make(std::nullopt, std::nullopt, kOddLimit);
  EXPECT_TRUE(check_at(spacing, kTwoTo53).refused);

  // The first check passes although its elapsed time of 1 does not end a run: the count is still
  // 0, below the limit of 1.
  SiteRateLimiter run = make(kOddLimit, 1, std::nullopt);
  EXPECT_FALSE(check_at(run, 1).refused);
  EXPECT_TRUE(check_at(run, 1 + kTwoTo53).refused);  // 2^53 is not above 2^53 + 1

  SiteRateLimiter extreme = make(kMax, kMax, kMax);
  EXPECT_FALSE(check_at(extreme, 1e300).refused);
  EXPECT_TRUE(check_at(extreme, 1e300).refused);  // elapsed 0 < kMax
}

TEST_F(LimiterTest, AbsurdClockReadingsStayDefined) {
  SiteRateLimiter limiter = make(60, 1, 10);
  EXPECT_FALSE(check_at(limiter, 1e300).refused);
  // The last visit has no calendar form; the message shows its epoch seconds.
  EXPECT_EQ(check_at(limiter, 1e300).message, spacing_message(10, "1e+300"));

  SiteRateLimiter nan_clock = make(60, 1, 10);
  double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(check_at(nan_clock, nan).refused);  // NaN elapsed compares false
  // The last visit is now NaN, so the elapsed time is NaN again: spacing does not refuse and the
  // run does not end. The count of 1 has reached its limit, which leaves the count rule to refuse.
  EXPECT_EQ(check_at(nan_clock, 5).message, count_message(60, 1, "nan"));

  SiteRateLimiter inf_clock = make(std::nullopt, std::nullopt, 10);
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(check_at(inf_clock, inf).refused);
  EXPECT_EQ(check_at(inf_clock, 0).message, spacing_message(10, "inf"));  // elapsed -inf
  EXPECT_FALSE(check_at(inf_clock, inf).refused);                         // inf - inf is NaN
}

// With no limits set the check is allowed and records its clock reading, which must lie between
// two direct readings of the wall clock. A system clock set back during the test would upset these
// bounds.
TEST_F(LimiterTest, EmptyClockFallsBackToWallClock) {
  SiteRateLimiter limiter(std::nullopt, std::nullopt, std::nullopt, SiteRateLimiter::Clock{});
  double before = wall_clock_seconds();
  EXPECT_FALSE(limiter.check_rate_limit().refused);
  EXPECT_GE(limiter.last_visit_time(), before);
  EXPECT_LE(limiter.last_visit_time(), wall_clock_seconds());
}

}  // namespace
}  // namespace siteshelper::helper::sites
