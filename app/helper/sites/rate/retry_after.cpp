/*
 * Turns a Retry-After value and the current time, in epoch seconds, into the moment to pause
 * until, or into no moment and the reason why. The clock reading is checked first, then the value
 * is tried as a number of seconds, as a negative number, and last as an HTTP-date in one of three
 * layouts. For a date, Cursor walks the text and fills Fields by layout alone; moment() then
 * checks the ranges and converts to epoch seconds. Both kinds of value end in pause_until, which
 * caps the pause.
 */
#include "app/helper/sites/rate/retry_after.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include "app/utils/string_utils.h"
#include "app/utils/terminal_text.h"

namespace siteshelper::helper::sites {
namespace {

// The three forms are fixed layouts of a few fields, so a small reader of its own is
// exact where strptime() would depend on the locale and take loose forms (one-digit days,
// missing seconds) that the grammar does not allow.
class Cursor {
 public:
  // Holds a view, so the text must outlive the cursor. A single read that fails leaves the
  // position where it was, which lets a caller try another form.
  explicit Cursor(std::string_view text) : text_(text) {}

  bool done() const { return pos_ == text_.size(); }
  bool literal(std::string_view expected) {
    if (text_.substr(pos_, expected.size()) != expected) return false;
    pos_ += expected.size();
    return true;
  }
  // Exactly `count` digits.
  std::optional<int> digits(std::size_t count) {
    // The position moves only past text that was matched, so it never exceeds the size and this
    // subtraction cannot wrap.
    if (text_.size() - pos_ < count) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    return value;
  }
  // The index in `names` of the name that comes next, read in any case.
  template <std::size_t N>
  std::optional<int> name(const std::array<std::string_view, N>& names) {
    // No name in a table used here is a prefix of another in the same table, so the first match is
    // the right one.
    for (std::size_t i = 0; i < N; ++i) {
      const std::string_view candidate = names[i];
      if (text_.size() - pos_ < candidate.size()) continue;
      bool same = true;
      for (std::size_t j = 0; j < candidate.size() && same; ++j) {
        same = lower(text_[pos_ + j]) == lower(candidate[j]);
      }
      if (same) {
        pos_ += candidate.size();
        return static_cast<int>(i);
      }
    }
    return std::nullopt;
  }

 private:
  static char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

  std::string_view text_;
  std::size_t pos_ = 0;
};

constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu",
                                                        "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Beyond these the calendar arithmetic below would leave the years 0000-9999 the dates
// can name, and a double would no longer hold whole seconds exactly.
constexpr double kEarliestNow = -62'167'219'200.0;  // 0000-01-01T00:00:00Z
constexpr double kLatestNow = 253'402'300'799.0;    // 9999-12-31T23:59:59Z

// Values as read: the ranges are checked in moment(), and `month` counts from 1. With
// two_digit_year set, `year` holds just the last two digits, and moment() works out the century.
struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  bool two_digit_year = false;
};

// Checks the layout; "99:99:99" passes here and is refused by moment().
bool time_of_day(Cursor& in, Fields& f) {
  const auto hour = in.digits(2);
  if (!hour || !in.literal(":")) return false;
  const auto minute = in.digits(2);
  if (!minute || !in.literal(":")) return false;
  const auto second = in.digits(2);
  if (!second) return false;
  f.hour = *hour;
  f.minute = *minute;
  f.second = *second;
  return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT" and "Sunday, 06-Nov-94 08:49:37 GMT".
bool comma_form(Cursor& in, Fields& f, bool long_names) {
  const char sep = long_names ? '-' : ' ';
  const auto day = in.digits(2);
  if (!day || !in.literal(std::string_view(&sep, 1))) return false;
  const auto month = in.name(kMonths);
  if (!month || !in.literal(std::string_view(&sep, 1))) return false;
  const auto year = in.digits(long_names ? 2 : 4);
  if (!year || !in.literal(" ") || !time_of_day(in, f) || !in.literal(" GMT")) return false;
  f.day = *day;
  f.month = *month + 1;
  f.year = *year;
  f.two_digit_year = long_names;
  return true;
}

// "Sun Nov  6 08:49:37 1994" (asctime: a one-digit day is led by a space).
bool asctime_form(Cursor& in, Fields& f) {
  const auto month = in.name(kMonths);
  if (!month || !in.literal(" ")) return false;
  // The separating space is already read, so a second one marks a one-digit day: "Nov  6" against
  // "Nov 16".
  std::optional<int> day = in.literal(" ") ? in.digits(1) : in.digits(2);
  if (!day || !in.literal(" ") || !time_of_day(in, f) || !in.literal(" ")) return false;
  const auto year = in.digits(4);
  if (!year) return false;
  f.day = *day;
  f.month = *month + 1;
  f.year = *year;
  return true;
}

bool read_http_date(std::string_view text, Fields& f) {
  Cursor in(text);
  bool read = false;
  // Long names go first: "Sunday" also matches "Sun", which would leave "day, " unread. The
  // weekday is not compared with the date.
  if (in.name(kLongDays)) {
    read = in.literal(", ") && comma_form(in, f, true);
  } else if (in.name(kShortDays)) {
    read = in.literal(", ") ? comma_form(in, f, false) : in.literal(" ") && asctime_form(in, f);
  }
  return read && in.done();
}

std::chrono::year_month_day civil_day(double epoch_seconds) {
  // floor, since a cast alone rounds towards zero: one second before 1970 is day -1, not day 0.
  const auto days = static_cast<std::int64_t>(std::floor(epoch_seconds / 86'400.0));
  return std::chrono::year_month_day(std::chrono::sys_days(std::chrono::days(days)));
}

// The epoch seconds of `f`, or why it names no moment.
std::optional<double> moment(Fields f, double now, std::string& why) {
  if (f.two_digit_year) {
    const int this_year = static_cast<int>(civil_day(now).year());
    // Picks the year from 49 back to 50 ahead of now. In 2024, 94 gives 2094, past 2074, so 1994;
    // in 2080, 06 gives 2006, not after 2030, so 2106.
    int year = this_year - this_year % 100 + f.year;
    if (year > this_year + 50) year -= 100;
    if (year <= this_year - 50) year += 100;
    f.year = year;
  }
  const std::chrono::year_month_day date{std::chrono::year(f.year),
                                         std::chrono::month(static_cast<unsigned>(f.month)),
                                         std::chrono::day(static_cast<unsigned>(f.day))};
  // Refuses day 0, 31 April and 29 February outside leap years; the sys_days conversion below
  // needs a real date.
  if (!date.ok()) {
    why = "the date names no such day";
    return std::nullopt;
  }
  // 60 is a leap second, which the grammar allows; it is the second after :59.
  if (f.hour > 23 || f.minute > 59 || f.second > 60) {
    why = "the date names no such time of day";
    return std::nullopt;
  }
  const auto days = std::chrono::sys_days(date).time_since_epoch().count();
  // 06 Nov 1994 08:49:37 is day 9,075: 784,080,000 + 28,800 + 2,940 + 37 = 784,111,777.
  return static_cast<double>(days) * 86'400.0 + f.hour * 3'600.0 + f.minute * 60.0 + f.second;
}

// Delta-seconds of any length: digits past kMaxRetryAfterSeconds only saturate.
double delta_seconds(std::string_view digits) {
  double seconds = 0;
  for (const char c : digits) {
    seconds = seconds * 10 + (c - '0');
    // Returning here keeps a very long run of digits from growing to infinity.
    if (seconds > kMaxRetryAfterSeconds) return kMaxRetryAfterSeconds;
  }
  return seconds;
}

bool all_digits(std::string_view text) {
  // Makes a lone "-" fall through to the date reader instead of counting as a negative number.
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

RetryAfter none(std::string why) { return {std::nullopt, std::move(why)}; }

RetryAfter pause_until(double until, double now) {
  // The cap applies to dates as well as to seconds.
  return {std::min(until, now + kMaxRetryAfterSeconds), ""};
}

}  // namespace

RetryAfter parse_retry_after(std::string_view value, double now) {
  const std::string_view text = utils::trim_ascii_space(value);
  // NaN needs isfinite: both range comparisons are false for it.
  if (!std::isfinite(now) || now < kEarliestNow || now > kLatestNow) {
    return none("the clock reading is not a time a Retry-After can be counted from");
  }
  if (text.empty()) return none("the Retry-After value is empty");
  if (all_digits(text)) {
    const double seconds = delta_seconds(text);
    if (seconds == 0) return none("Retry-After 0 asks for no pause");
    return pause_until(now + seconds, now);
  }
  if (text.front() == '-' && all_digits(text.substr(1))) {
    return none("a negative Retry-After asks for no pause");
  }
  Fields fields;
  if (!read_http_date(text, fields)) {
    return none("not a number of seconds or an HTTP-date: " + utils::quoted_text(value));
  }
  std::string why;
  const std::optional<double> until = moment(fields, now, why);
  if (!until) return none(why + ": " + utils::quoted_text(value));
  // A date equal to `now` counts as passed, so a date that gets beyond this lies in the future.
  if (*until <= now) return none("the Retry-After date has passed");
  return pause_until(*until, now);
}

}  // namespace siteshelper::helper::sites
