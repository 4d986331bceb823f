// The two access-rate rules as one pure function, shared by every place that keeps a
// limiter's state: the in-process SiteRateLimiter and the state stores (rate_store.h).
//
// decide(limits, state, now) answers one check at the clock reading `now` and gives the state
// after it; nothing else decides. The rules, asked in this order:
//  1. spacing (limit_seconds != 0): refused while now - last_visit_time < limit_seconds;
//  2. count (limit_interval != 0 and limit_count != 0): a pause of more than limit_interval
//     seconds since the last allowed visit ends the run (count back to 0); refused while
//     count >= limit_count, else count + 1;
//  3. allowed: last_visit_time becomes `now`.
// A refusal leaves the state as it was, so refused checks neither prolong nor shorten a pause.
//
// refusal_status() words a refusal from (rule, limits, last visit time) alone, so every store
// gives byte-identical messages. rate_status() says what a check would answer at `now`
// without making one, derived from decide() itself.
#ifndef SITESHELPER_HELPER_SITES_RATE_RATE_RULES_H_
#define SITESHELPER_HELPER_SITES_RATE_RATE_RULES_H_

#include <cmath>
#include <cstdint>
#include <optional>

#include "app/helper/sites/status.h"
#include "app/utils/export.h"

namespace siteshelper::helper::sites {

// The three limits of one site. 0 switches a rule off; any other value, negative ones
// included, is in force as given.
struct RateLimits {
  std::int64_t limit_interval = 0;
  std::int64_t limit_count = 0;
  std::int64_t limit_seconds = 0;

  // The limits as a site record holds them: no value counts as 0.
  static RateLimits from(std::optional<std::int64_t> limit_interval,
                         std::optional<std::int64_t> limit_count,
                         std::optional<std::int64_t> limit_seconds) noexcept {
    return {limit_interval.value_or(0), limit_count.value_or(0), limit_seconds.value_or(0)};
  }
  bool spacing_rule_on() const noexcept { return limit_seconds != 0; }
  bool count_rule_on() const noexcept { return limit_interval != 0 && limit_count != 0; }

  friend bool operator==(const RateLimits&, const RateLimits&) = default;
};

// What a limiter remembers between checks. A new limiter has {0, 0}: no visit allowed yet.
struct RateState {
  // Wall-clock seconds since the Unix epoch of the last allowed check; 0 before the first.
  double last_visit_time = 0;
  // Allowed visits in the current run; stays 0 while the count rule is off.
  std::int64_t count = 0;

  friend bool operator==(const RateState&, const RateState&) = default;
};

// Which rule refused a check; none when it was allowed.
enum class RateRule : std::uint8_t { none = 0, spacing = 1, count = 2 };

// "spacing", "count", or "" for none.
SITESHELPER_EXPORT const char* rule_name(RateRule rule) noexcept;

struct RateDecision {
  RateRule refused_by = RateRule::none;
  RateState state;  // after the check: the given state when refused

  bool allowed() const noexcept { return refused_by == RateRule::none; }
};

namespace rules_detail {

// 2^63: every int64 lies in [-kTwoTo63, kTwoTo63), and double holds both bounds exactly.
inline constexpr double kTwoTo63 = 9223372036854775808.0;

// The limits are compared with a double elapsed time. Converting a limit above 2^53 to
// double could round it and move the boundary, so the comparisons go the other way: the
// elapsed time, once known to be in range, is rounded to the integer that decides the
// comparison (floor(e) < L <=> e < L and ceil(e) > L <=> e > L for integer L). NaN compares
// false, as it would against any number.
inline bool less_than(double elapsed, std::int64_t limit) noexcept {
  if (std::isnan(elapsed) || elapsed >= kTwoTo63) return false;
  if (elapsed < -kTwoTo63) return true;
  return static_cast<std::int64_t>(std::floor(elapsed)) < limit;
}

inline bool greater_than(double elapsed, std::int64_t limit) noexcept {
  if (std::isnan(elapsed) || elapsed < -kTwoTo63) return false;
  if (elapsed >= kTwoTo63) return true;
  return static_cast<std::int64_t>(std::ceil(elapsed)) > limit;
}

}  // namespace rules_detail

// One check at clock reading `now`. Inline: the in-process limiter calls it on every check.
inline RateDecision decide(const RateLimits& limits, const RateState& state, double now) noexcept {
  const double elapsed = now - state.last_visit_time;
  if (limits.spacing_rule_on() && rules_detail::less_than(elapsed, limits.limit_seconds)) {
    return {RateRule::spacing, state};
  }
  std::int64_t count = state.count;
  if (limits.count_rule_on()) {
    if (rules_detail::greater_than(elapsed, limits.limit_interval)) count = 0;
    if (count >= limits.limit_count) return {RateRule::count, state};
    // count < limit_count <= INT64_MAX here, so the increment cannot overflow.
    ++count;
  }
  return {RateRule::none, {now, count}};
}

// The answer a check gives: {false, ""} when allowed, else {true, message} with the message
// of `rule` naming its limit and the last allowed visit in local time.
SITESHELPER_EXPORT Status refusal_status(RateRule rule, const RateLimits& limits,
                                         double last_visit_time);

inline Status decision_status(const RateDecision& decision, const RateLimits& limits) {
  if (decision.allowed()) return {false, ""};
  return refusal_status(decision.refused_by, limits, decision.state.last_visit_time);
}

// What a check at `now` would answer, and when the next one would be allowed, without
// recording anything. Advisory: another visit recorded meanwhile changes it.
struct RateStatus {
  bool allowed_now = false;
  // The rule a check now would refuse with; none when allowed, or when refused for no rule
  // (a domain without a limiter, a store that is down under the "closed" policy).
  RateRule refusing_rule = RateRule::none;
  // The earliest clock reading at which a check allows, if no other visit is recorded first:
  // `now` when allowed now; none when no later check is ever allowed (a negative limit_count).
  std::optional<double> next_allowed_time;
  // Visits the current run still allows (0 when full); none while the count rule is off.
  std::optional<std::int64_t> remaining_in_run;
  // The run ends once the clock is past this (last visit + limit_interval); none while the
  // count rule is off or no run is open.
  std::optional<double> run_ends_at;
  // The last allowed visit; none before the first.
  std::optional<double> last_visit_time;
  // Allowed visits in the current run, as stored (a run that has ended still shows its count
  // until the next allowed check starts a new one).
  std::int64_t count = 0;

  friend bool operator==(const RateStatus&, const RateStatus&) = default;
};

SITESHELPER_EXPORT RateStatus rate_status(const RateLimits& limits, const RateState& state,
                                          double now);

}  // namespace siteshelper::helper::sites

#endif  // SITESHELPER_HELPER_SITES_RATE_RATE_RULES_H_
