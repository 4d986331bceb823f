/*
 * Checks the conversion between epoch seconds and local time text, in both directions.
 * format_local_time rounds down to whole seconds and falls back to the plain number when no
 * four-digit year fits, while parse_time accepts either form and throws std::invalid_argument with
 * a reason for the rest. Both depend on the time zone of the process, so every test first calls
 * use_zone. The last test covers the hours that a clock change skips or repeats.
 */
#include "app/utils/local_time.h"

#include <cstdlib>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace siteshelper::utils {
namespace {

// POSIX zone strings, so that no time zone database is needed.
constexpr const char* kUtcPlus8 = "CST-8";
// POSIX writes offsets with the sign reversed, so CET-1 is UTC+1. Summer time runs from the last
// Sunday of March, at the default hour of 02:00, to the last Sunday of October at 03:00.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

// 2024-05-01 08:00:00 at UTC+8.
constexpr double kMay1At8 = 1714521600;

// The zone is state of the whole process and is not restored afterwards. A new test must set its
// own zone, or its result would depend on which test ran before it.
void use_zone(const char* zone) {
  setenv("TZ", zone, 1);
  tzset();
}

TEST(FormatLocalTime, WholeSecondsTowardsThePast) {
  use_zone(kUtcPlus8);
  struct Case {
    double t;
    const char* shown;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Cutting off the fraction would turn -0.5 into 0 and show 08:00:00, whereas rounding down gives
  // -1 and 07:59:59. The year limits apply to local time: at UTC+8, 253402271999 is the last
  // second of 9999, and one second more is shown as a number.
  const Case cases[] = {
      {kMay1At8, "2024-05-01 08:00:00"},
      {kMay1At8 + 0.999, "2024-05-01 08:00:00"},
      {0, "1970-01-01 08:00:00"},
      {-0.5, "1970-01-01 07:59:59"},
      {-28800, "1970-01-01 00:00:00"},
      // Outside years 0000-9999, beyond time_t, or not finite: the epoch seconds.
      {253402271999, "9999-12-31 23:59:59"},
      {253402272000, "253402272000"},
      {-62167248000, "0000-01-01 00:00:00"},
      {-62167248001, "-62167248001"},
      {1e19, "1e+19"},
      {-1e19, "-1e+19"},
      {inf, "inf"},
      {-inf, "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_local_time(c.t), c.shown) << c.t;
}

TEST(ParseTime, AcceptedForms) {
  use_zone(kUtcPlus8);
  struct Case {
    const char* text;
    double t;
  };
  const Case cases[] = {
      {"2024-05-01 08:00:00", kMay1At8},
      {"2024-02-29 00:00:00", 1709136000},
      {"1970-01-01 07:59:59", -1},  // mktime's error value, yet a real time
      {"0000-01-01 00:00:00", -62167248000},
      {"9999-12-31 23:59:59", 253402271999},
      {"1714521600", kMay1At8},
      {"1714521600.25", kMay1At8 + 0.25},
      {"1714521600.", kMay1At8},
      {".5", 0.5},
      {"-3", -3},
      {"-0.75", -0.75},
      {"007", 7},
  };
  // Exact comparison of doubles works here because .25, .5 and .75 have exact binary forms.
  for (const Case& c : cases) EXPECT_EQ(parse_time(c.text), c.t) << c.text;
}

TEST(ParseTime, RefusedWithReason) {
  use_zone(kUtcPlus8);
  struct Case {
    std::string text;
    const char* reason;
  };
  // The cases keep pointers into this string, so it must outlive them and stay unchanged.
  const std::string kExpected = "expected epoch seconds or a local time YYYY-MM-DD HH:MM:SS";
  // Text of the wrong shape gets the general message, while text of the right shape names the
  // field at fault. Day 29 passes as a number but fails against the calendar, as 2023 is not a
  // leap year. The last case is 10^400, beyond the largest double, about 1.8 * 10^308.
  const Case cases[] = {
      {"", kExpected.c_str()},
      {"-", kExpected.c_str()},
      {".", kExpected.c_str()},
      {"1.2.3", kExpected.c_str()},
      {"+5", kExpected.c_str()},
      {"1e9", kExpected.c_str()},
      {"nan", kExpected.c_str()},
      {"inf", kExpected.c_str()},
      {"0x10", kExpected.c_str()},
      {" 5", kExpected.c_str()},
      {"2024-05-01T08:00:00", kExpected.c_str()},
      {"2024-05-01 8:00:00", kExpected.c_str()},
      {"2024-05-01 08:00:00.5", kExpected.c_str()},
      {"2024-13-01 08:00:00", "month 13 is out of range"},
      {"2024-00-01 08:00:00", "month 0 is out of range"},
      {"2023-02-29 08:00:00", "2023-02-29 is not a calendar date"},
      {"2024-04-31 08:00:00", "2024-04-31 is not a calendar date"},
      {"2024-05-00 08:00:00", "2024-05-00 is not a calendar date"},
      {"2024-05-01 24:00:00", "hour 24 is out of range"},
      {"2024-05-01 08:60:00", "minute 60 is out of range"},
      {"2024-05-01 08:00:60", "second 60 is out of range"},
      {"1" + std::string(400, '0'), "epoch seconds out of range"},
  };
  for (const Case& c : cases) {
    try {
      parse_time(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.reason) << c.text;
    }
  }
}

TEST(ParseTime, ClockChanges) {
  use_zone(kCentralEurope);
  // 2024-03-31 02:30 is skipped by the change to summer time.
  EXPECT_THROW(
      {
        try {
          parse_time("2024-03-31 02:30:00");
        } catch (const std::invalid_argument& e) {
          // The inner handler checks the message and throws again, so that EXPECT_THROW still sees
          // the type.
          EXPECT_STREQ(e.what(), "2024-03-31 02:30:00 does not exist in the local time zone");
          throw;
        }
      },
      std::invalid_argument);
  // 2024-10-27 02:30 happens twice: first at UTC+2 (00:30 UTC), then at UTC+1.
  EXPECT_EQ(parse_time("2024-10-27 02:30:00"), 1729989000);
  // Both instants give the same text, so the repeated hour does not survive a round trip:
  // formatting the later one and parsing the result gives the earlier one, 3600 seconds before.
  EXPECT_EQ(format_local_time(1729989000), "2024-10-27 02:30:00");
  EXPECT_EQ(format_local_time(1729989000 + 3600), "2024-10-27 02:30:00");
  // Noon is 10:00 UTC in July and 11:00 UTC in January, so the offset must follow the date being
  // parsed and not the current season.
  EXPECT_EQ(parse_time("2024-07-01 12:00:00"), 1719828000);  // summer time, UTC+2
  EXPECT_EQ(parse_time("2024-01-01 12:00:00"), 1704106800);  // standard time, UTC+1
}

}  // namespace
}  // namespace siteshelper::utils
