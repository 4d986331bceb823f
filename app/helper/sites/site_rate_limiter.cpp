#include "app/helper/sites/site_rate_limiter.h"

#include <chrono>
#include <cmath>
#include <string>
#include <utility>

#include "app/utils/local_time.h"

namespace app::helper::sites {

namespace {

// 2^63: every int64 lies in [-kTwoTo63, kTwoTo63), and double holds both bounds exactly.
constexpr double kTwoTo63 = 9223372036854775808.0;

// The limits are compared with a double elapsed time. Converting a limit above 2^53 to
// double could round it and move the boundary, so the comparisons go the other way: the
// elapsed time, once known to be in range, is rounded to the integer that decides the
// comparison. NaN compares false, as it would against any number.
bool less_than(double elapsed, std::int64_t limit) {
  if (std::isnan(elapsed) || elapsed >= kTwoTo63) return false;
  if (elapsed < -kTwoTo63) return true;
  return static_cast<std::int64_t>(std::floor(elapsed)) < limit;
}

bool greater_than(double elapsed, std::int64_t limit) {
  if (std::isnan(elapsed) || elapsed < -kTwoTo63) return false;
  if (elapsed >= kTwoTo63) return true;
  return static_cast<std::int64_t>(std::ceil(elapsed)) > limit;
}

}  // namespace

double wall_clock_seconds() {
  using std::chrono::duration;
  using std::chrono::system_clock;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

SiteRateLimiter::SiteRateLimiter(std::optional<std::int64_t> limit_interval,
                                 std::optional<std::int64_t> limit_count,
                                 std::optional<std::int64_t> limit_seconds, Clock clock)
    : limit_count_(limit_count.value_or(0)),
      limit_interval_(limit_interval.value_or(0)),
      limit_seconds_(limit_seconds.value_or(0)),
      clock_(clock ? std::move(clock) : Clock(wall_clock_seconds)) {}

Status SiteRateLimiter::check_rate_limit() {
  const double current_time = clock_();
  const double elapsed = current_time - last_visit_time_;

  if (limit_seconds_ != 0 && less_than(elapsed, limit_seconds_)) {
    return {true, "触发流控规则，访问间隔不得小于 " + std::to_string(limit_seconds_) +
                      " 秒，上次访问时间：" + utils::format_local_time(last_visit_time_)};
  }

  if (count_rule_on()) {
    if (greater_than(elapsed, limit_interval_)) count_ = 0;
    if (count_ >= limit_count_) {
      return {true, "触发流控规则，" + std::to_string(limit_interval_) + " 秒内访问次数不得超过 " +
                        std::to_string(limit_count_) + " 次，上次访问时间：" +
                        utils::format_local_time(last_visit_time_)};
    }
    // count_ < limit_count_ <= INT64_MAX here, so the increment cannot overflow.
    ++count_;
  }

  last_visit_time_ = current_time;
  return {false, ""};
}

}  // namespace app::helper::sites
