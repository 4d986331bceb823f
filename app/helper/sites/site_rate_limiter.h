// Access-rate rules for the visits to one site.
//
// Two rules, each switched off by a limit of 0:
//  - spacing: two allowed visits lie at least limit_seconds apart;
//  - count (needs both limit_interval and limit_count): at most limit_count allowed visits
//    in one run, a run ending only once more than limit_interval seconds have passed since
//    its last allowed visit.
// Both measure from the last allowed visit; a refused check changes nothing. The rules
// themselves are decide() of rate_rules.h, which the shared state stores use too.
//
// Not thread-safe: a check reads and then writes the limiter's state, so the caller must
// keep checks of one limiter from overlapping (e.g. one mutex per limiter). Different
// limiters share nothing.
#ifndef SITESHELPER_HELPER_SITES_SITE_RATE_LIMITER_H_
#define SITESHELPER_HELPER_SITES_SITE_RATE_LIMITER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "app/helper/sites/rate/rate_rules.h"
#include "app/helper/sites/status.h"
#include "app/utils/export.h"

namespace siteshelper::helper::sites {

// Seconds since the Unix epoch on the system's wall clock, with the fraction.
SITESHELPER_EXPORT double wall_clock_seconds();

class SITESHELPER_EXPORT SiteRateLimiter {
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
  // The same for a visit of a kind and cost, with the pause and the rolling windows
  // (decide_visit() in rate_rules.h); check_rate_limit() is {"search", 1}. Throws
  // InvalidArgument for a cost or kind that validate_visit() refuses.
  Status check_rate_limit(const Visit& visit);

  // The site asked to be left alone until `until` (apply_penalty() in rate_rules.h).
  PenaltyResult penalize(double until, std::string_view reason,
                         const PauseEscalation& escalation = {});
  // Forgets the pause, the counts and the last visit: as a new limiter.
  void reset();
  // The rolling windows (make_rate_rules()); null for none.
  void set_rules(std::shared_ptr<const RateRules> rules);

  std::int64_t limit_count() const { return limits_.limit_count; }
  std::int64_t limit_interval() const { return limits_.limit_interval; }
  std::int64_t limit_seconds() const { return limits_.limit_seconds; }
  // The clock reading of the last allowed check; 0 before the first.
  double last_visit_time() const { return state_.last_visit_time; }
  // Allowed visits in the current run; stays 0 while the count rule is off.
  std::int64_t count() const { return state_.count; }

  const RateLimits& limits() const { return limits_; }
  const RateState& state() const { return state_; }
  // Replaces the remembered state: the sites helper keeps a limiter in step with a shared
  // state store, so that the limiter can stand in for the store while it is unreachable.
  void restore(const RateState& state) { state_ = state; }
  void restore(const RateState& state, RateHistory history) {
    state_ = state;
    history_ = std::move(history);
    extended_ = limits_.has_windows() || !history_.empty();
  }
  const RateHistory& history() const { return history_; }
  const Clock& clock() const { return clock_; }

 private:
  Status check_extended(const Visit& visit);

  RateLimits limits_;
  RateState state_;
  // Whether the windows or a pause are in play; false keeps check_rate_limit() to decide().
  bool extended_ = false;
  RateHistory history_;
  Clock clock_;
};

}  // namespace siteshelper::helper::sites

#endif  // SITESHELPER_HELPER_SITES_SITE_RATE_LIMITER_H_
