#include "app/utils/local_time.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "app/utils/error.h"
#include "app/utils/held_across_fork.h"
#include "app/utils/mutex.h"

namespace siteshelper::utils {

namespace {

// The C library's time zone functions share a lock of their own, which a child after fork()
// would inherit taken, for good, had another thread been inside one. So they are called under
// this lock, which fork() waits for. Made at load and never destroyed.
struct ZoneLock {
  Mutex mutex;
  HeldAcrossFork held_across_fork{mutex};
};
ZoneLock& zone = *new ZoneLock();

bool to_local(std::time_t t, std::tm& tm) {
  MutexLock lock(zone.mutex);
  return localtime_r(&t, &tm) != nullptr;
}

std::time_t from_local(std::tm& tm) {
  MutexLock lock(zone.mutex);
  return std::mktime(&tm);
}

constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
constexpr int kMinYear = 0;
constexpr int kMaxYear = 9999;
constexpr int kTmYearBase = 1900;

// Room for any double in shortest form ("-2.2250738585072014e-308") and for the pattern.
constexpr std::size_t kTextBufferSize = 64;

std::string seconds_text(double seconds) {
  char buffer[kTextBufferSize];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, seconds);
  return std::string(buffer, result.ptr);
}

// floor(seconds) as a time_t, when it is one. Converting a double outside the target range
// is undefined, so the range is checked first, against powers of two that double holds
// exactly; NaN fails every comparison.
std::optional<std::time_t> whole_seconds(double seconds) {
  static_assert(std::numeric_limits<std::time_t>::is_integer &&
                std::numeric_limits<std::time_t>::is_signed);
  const double limit = std::ldexp(1.0, std::numeric_limits<std::time_t>::digits);
  double whole = std::floor(seconds);
  if (!(whole >= -limit && whole < limit)) return std::nullopt;
  return static_cast<std::time_t>(whole);
}

bool in_year_range(const std::tm& tm) {
  long long year = static_cast<long long>(tm.tm_year) + kTmYearBase;
  return year >= kMinYear && year <= kMaxYear;
}

struct LocalFields {
  int year, month, day, hour, minute, second;
};

bool matches_shape(std::string_view text) {
  if (text.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return false;
  }
  return true;
}

int number_at(std::string_view text, std::size_t pos, std::size_t len) {
  int value = 0;
  for (std::size_t i = pos; i < pos + len; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return (month == 2 && is_leap_year(year)) ? 29 : kDays[month - 1];
}

void check_field(int value, int low, int high, const char* name) {
  if (value < low || value > high) {
    throw InvalidArgument(std::string(name) + " " + std::to_string(value) + " is out of range");
  }
}

LocalFields read_fields(std::string_view text) {
  LocalFields f{number_at(text, 0, 4),  number_at(text, 5, 2),  number_at(text, 8, 2),
                number_at(text, 11, 2), number_at(text, 14, 2), number_at(text, 17, 2)};
  check_field(f.month, 1, 12, "month");
  if (f.day < 1 || f.day > days_in_month(f.year, f.month)) {
    throw InvalidArgument(std::string(text.substr(0, 10)) + " is not a calendar date");
  }
  check_field(f.hour, 0, 23, "hour");
  check_field(f.minute, 0, 59, "minute");
  check_field(f.second, 0, 59, "second");
  return f;
}

bool shows_as(std::time_t t, const LocalFields& f) {
  std::tm tm{};
  if (!to_local(t, tm)) return false;
  return tm.tm_year + kTmYearBase == f.year && tm.tm_mon + 1 == f.month && tm.tm_mday == f.day &&
         tm.tm_hour == f.hour && tm.tm_min == f.minute && tm.tm_sec == f.second;
}

// mktime resolves a wall-clock time that occurs twice by the tm_isdst hint, and silently
// moves one that never occurs. So both hints are tried, and only instants that read back as
// the given fields count.
double parse_local(std::string_view text) {
  LocalFields f = read_fields(text);
  std::optional<std::time_t> earliest;
  for (int isdst : {0, 1}) {
    std::tm tm{};
    tm.tm_year = f.year - kTmYearBase;
    tm.tm_mon = f.month - 1;
    tm.tm_mday = f.day;
    tm.tm_hour = f.hour;
    tm.tm_min = f.minute;
    tm.tm_sec = f.second;
    tm.tm_isdst = isdst;
    std::time_t t = from_local(tm);
    if (shows_as(t, f) && (!earliest || t < *earliest)) earliest = t;
  }
  if (!earliest) {
    throw InvalidArgument(std::string(text) + " does not exist in the local time zone");
  }
  return static_cast<double>(*earliest);
}

// [-]digits[.digits], or [-].digits
bool is_plain_decimal(std::string_view text) {
  if (text.starts_with('-')) text.remove_prefix(1);
  std::size_t digits = 0;
  bool point = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  return digits > 0;
}

double parse_epoch(std::string_view text) {
  double value = 0;
  auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (error == std::errc::result_out_of_range || !std::isfinite(value)) {
    throw InvalidArgument("epoch seconds out of range");
  }
  if (error != std::errc() || end != text.data() + text.size()) {
    throw InvalidArgument("unreadable epoch seconds");
  }
  return value;
}

}  // namespace

std::string format_local_time(double epoch_seconds) {
  if (std::optional<std::time_t> t = whole_seconds(epoch_seconds)) {
    std::tm tm{};
    if (to_local(*t, tm) && in_year_range(tm)) {
      // "%Y-%m-%d %H:%M:%S", but with the year always four digits: strftime's %Y does not
      // pad years below 1000.
      char buffer[kTextBufferSize];
      int n = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d",
                            tm.tm_year + kTmYearBase, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                            tm.tm_min, tm.tm_sec);
      if (n > 0 && static_cast<std::size_t>(n) < sizeof buffer) return std::string(buffer, n);
    }
  }
  return seconds_text(epoch_seconds);
}

double parse_time(std::string_view text) {
  if (matches_shape(text)) return parse_local(text);
  if (is_plain_decimal(text)) return parse_epoch(text);
  throw InvalidArgument("expected epoch seconds or a local time YYYY-MM-DD HH:MM:SS");
}

}  // namespace siteshelper::utils
