// Access-rate rules for the visits to one site.
//
// Two rules, each switched off by a limit of 0:
//  - spacing: two allowed visits lie at least limit_seconds apart;
//  - count (needs both limit_interval and limit_count): at most limit_count allowed visits
//    in one run, a run ending only once more than limit_interval seconds have passed since
//    its last allowed visit.
// Both measure from the last allowed visit; a refused check changes nothing.
//
// Not thread-safe: a check reads and then writes the limiter's state, so the caller must
// keep checks of one limiter from overlapping (e.g. one mutex per limiter). Different
// limiters share nothing.
#ifndef APP_HELPER_SITES_SITE_RATE_LIMITER_H_
#define APP_HELPER_SITES_SITE_RATE_LIMITER_H_

#include <cstdint>
#include <functional>
#include <optional>

#include "app/helper/sites/status.h"

namespace app::helper::sites {

// Seconds since the Unix epoch on the system's wall clock, with the fraction.
double wall_clock_seconds();

class SiteRateLimiter {
 public:
  // Returns the current wall-clock time in seconds since the Unix epoch.
  using Clock = std::function<double()>;

  // A limit that is no value or zero is stored as 0 (rule off); any other value, negative
  // ones included, is kept as given. An empty clock means the system wall clock.
  SiteRateLimiter(std::optional<std::int64_t> limit_interval,
                  std::optional<std::int64_t> limit_count,
                  std::optional<std::int64_t> limit_seconds, Clock clock = wall_clock_seconds);

  // Reads the clock once. Returns {true, reason} when a rule refuses the visit (the spacing
  // rule is asked first), else records the visit and returns {false, ""}. The reason shows
  // the last allowed visit in local time (see app/utils/local_time.h).
  Status check_rate_limit();

  std::int64_t limit_count() const { return limit_count_; }
  std::int64_t limit_interval() const { return limit_interval_; }
  std::int64_t limit_seconds() const { return limit_seconds_; }
  // The clock reading of the last allowed check; 0 before the first.
  double last_visit_time() const { return last_visit_time_; }
  // Allowed visits in the current run; stays 0 while the count rule is off.
  std::int64_t count() const { return count_; }

 private:
  bool count_rule_on() const { return limit_interval_ != 0 && limit_count_ != 0; }

  std::int64_t limit_count_;
  std::int64_t limit_interval_;
  std::int64_t limit_seconds_;
  double last_visit_time_ = 0;
  std::int64_t count_ = 0;
  Clock clock_;
};

}  // namespace app::helper::sites

#endif  // APP_HELPER_SITES_SITE_RATE_LIMITER_H_
