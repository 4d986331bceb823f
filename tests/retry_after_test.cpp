#include "app/helper/sites/rate/retry_after.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace siteshelper::helper::sites {
namespace {

constexpr double kNow = 1'714'550'400.0;    // 2024-05-01T08:00:00Z
constexpr double kNov1994 = 784'111'777.0;  // 1994-11-06T08:49:37Z
constexpr double kMay20 = 1'716'202'177.0;  // 2024-05-20T10:49:37Z, a Monday
constexpr double kMay6 = 1'714'992'577.0;   // 2024-05-06T10:49:37Z, a Monday

struct Case {
  const char* value;
  std::optional<double> until;  // none: no pause, for the reason that starts `why`
  const char* why = "";
};

TEST(RetryAfterTest, ReadsEveryFormAndSaysWhyThereIsNoPause) {
  const Case cases[] = {
      // delta-seconds
      {"120", kNow + 120},
      {"  120\t", kNow + 120},
      {"007", kNow + 7},
      {"0", std::nullopt, "Retry-After 0 asks for no pause"},
      {"0000", std::nullopt, "Retry-After 0 asks for no pause"},
      {"-5", std::nullopt, "a negative Retry-After asks for no pause"},
      {"-0", std::nullopt, "a negative Retry-After asks for no pause"},
      {"2678400", kNow + kMaxRetryAfterSeconds},
      {"2678401", kNow + kMaxRetryAfterSeconds},
      {"99999999999999999999999999999999999999", kNow + kMaxRetryAfterSeconds},
      // the three HTTP-date forms, each ahead of now and past
      {"Mon, 20 May 2024 10:49:37 GMT", kMay20},
      {"Monday, 20-May-24 10:49:37 GMT", kMay20},
      {"Mon May 20 10:49:37 2024", kMay20},
      {"Mon May  6 10:49:37 2024", kMay6},
      {"Mon May 06 10:49:37 2024", kMay6},
      {"mon, 20 MAY 2024 10:49:37 gmt", std::nullopt, "not a number of seconds or an HTTP-date: "},
      {"MON, 20 MAY 2024 10:49:37 GMT", kMay20},
      {"Thu, 20 May 2024 10:49:37 GMT", kMay20},                        // wrong weekday
      {"Thu, 06 Jun 2024 10:49:37 GMT", kNow + kMaxRetryAfterSeconds},  // 36 days ahead
      {"Wed, 01 May 2024 08:00:01 GMT", kNow + 1},
      {"Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt, "the Retry-After date has passed"},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt, "the Retry-After date has passed"},
      {"Sun Nov  6 08:49:37 1994", std::nullopt, "the Retry-After date has passed"},
      {"Wed, 01 May 2024 08:00:00 GMT", std::nullopt, "the Retry-After date has passed"},
      // A two-digit year 50 years ahead is ahead; 51 years ahead is a century ago.
      {"Monday, 01-May-74 08:00:00 GMT", kNow + kMaxRetryAfterSeconds},
      {"Monday, 01-May-75 08:00:00 GMT", std::nullopt, "the Retry-After date has passed"},
      {"Fri, 31 Dec 9999 23:59:59 GMT", kNow + kMaxRetryAfterSeconds},
      {"Sat, 01 Jun 2024 00:00:60 GMT", 1'717'200'060.0},  // a leap second
      // impossible dates
      {"Fri, 31 Feb 2024 10:49:37 GMT", std::nullopt, "the date names no such day: "},
      {"Thu, 29 Feb 2023 10:49:37 GMT", std::nullopt, "the date names no such day: "},
      {"Thu, 06 Jun 2024 24:00:00 GMT", std::nullopt, "the date names no such time of day: "},
      {"Thu, 06 Jun 2024 10:60:00 GMT", std::nullopt, "the date names no such time of day: "},
      // not a value at all
      {"", std::nullopt, "the Retry-After value is empty"},
      {" \t ", std::nullopt, "the Retry-After value is empty"},
      {"1.5", std::nullopt, "not a number of seconds or an HTTP-date: \"1.5\""},
      {"+5", std::nullopt, "not a number of seconds or an HTTP-date: \"+5\""},
      {"120s", std::nullopt, "not a number of seconds or an HTTP-date: \"120s\""},
      {"12 0", std::nullopt, "not a number of seconds or an HTTP-date: \"12 0\""},
      {"0x10", std::nullopt, "not a number of seconds or an HTTP-date: \"0x10\""},
      {"Thu, 06 Jun 2024 10:49:37 UTC", std::nullopt, "not a number of seconds or an HTTP-date: "},
      {"Thu, 6 Jun 2024 10:49:37 GMT", std::nullopt, "not a number of seconds or an HTTP-date: "},
      {"Thu, 06 Jun 24 10:49:37 GMT", std::nullopt, "not a number of seconds or an HTTP-date: "},
      {"Thursday, 06 Jun 2024 10:49:37 GMT", std::nullopt, "not a number"},
      {"Thu, 06-Jun-24 10:49:37 GMT", std::nullopt, "not a number"},
      {"Thu Jun  6 10:49:37 2024 GMT", std::nullopt, "not a number"},
      {"Thu Jun 6 10:49:37 2024", std::nullopt, "not a number"},
      {"Thu, 06 Jun 2024 10:49 GMT", std::nullopt, "not a number"},
      {"Thu, 06 Jun 2024 10:49:37 GMT, 120", std::nullopt, "not a number"},
      {"Thu", std::nullopt, "not a number"},
      {"\x1b]0;title\a", std::nullopt,
       "not a number of seconds or an HTTP-date: \"\\x1b]0;title\\x07\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const RetryAfter answer = parse_retry_after(c.value, kNow);
    EXPECT_EQ(answer.until, c.until);
    if (c.until) {
      EXPECT_EQ(answer.why_none, "");
    } else {
      EXPECT_TRUE(answer.why_none.starts_with(c.why)) << answer.why_none;
    }
  }
}

// A two-digit year is read against the clock: 94 is 1994 from 1970 and from 2024, 2094 never.
TEST(RetryAfterTest, ATwoDigitYearIsReadAgainstTheClock) {
  constexpr const char* kRfc850 = "Sunday, 06-Nov-94 08:49:37 GMT";
  EXPECT_EQ(parse_retry_after(kRfc850, kNov1994 - 10).until, kNov1994);
  EXPECT_EQ(parse_retry_after(kRfc850, 0).until, kMaxRetryAfterSeconds);
  EXPECT_EQ(parse_retry_after(kRfc850, kNow).until, std::nullopt);
  // From 2050, 2094 is at most 50 years ahead.
  constexpr double k2050 = 2'524'608'000.0;  // 2050-01-01T00:00:00Z
  EXPECT_EQ(parse_retry_after(kRfc850, k2050).until, k2050 + kMaxRetryAfterSeconds);
}

TEST(RetryAfterTest, AClockThatNamesNoTimeGivesNoPause) {
  for (const double now : {std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity(), -1e300, 1e300}) {
    SCOPED_TRACE(now);
    for (const char* value :
         {"120", "Thu, 06 Jun 2024 10:49:37 GMT", "Thursday, 06-Jun-24 10:49:37 GMT"}) {
      const RetryAfter answer = parse_retry_after(value, now);
      EXPECT_EQ(answer.until, std::nullopt);
      EXPECT_EQ(answer.why_none,
                "the clock reading is not a time a Retry-After can be counted from");
    }
  }
}

}  // namespace
}  // namespace siteshelper::helper::sites
