/*
 * Decides the visits to one site by two paths: a short one that needs only the last visit time and
 * a count, and an extended one that also weighs the history, with its logged visits and pause. The
 * extended_ flag picks the path and has to be worked out again whenever windows or history change.
 * No lock is taken here, so callers on several threads must bring their own.
 */
#include "app/helper/sites/site_rate_limiter.h"

#include <chrono>
#include <utility>

namespace siteshelper::helper::sites {

double wall_clock_seconds() {
  using std::chrono::duration;
  using std::chrono::system_clock;
  // Fractions are kept: 1500 ms after the epoch reads as 1.5.
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// An empty `clock` is replaced by the wall clock, so clock_ can be called without a test.
SiteRateLimiter::SiteRateLimiter(std::optional<std::int64_t> limit_interval,
                                 std::optional<std::int64_t> limit_count,
                                 std::optional<std::int64_t> limit_seconds, Clock clock)
    : limits_(RateLimits::from(limit_interval, limit_count, limit_seconds)),
      clock_(clock ? std::move(clock) : Clock(wall_clock_seconds)) {}

Status SiteRateLimiter::check_rate_limit() {
  if (extended_) return check_extended(Visit{});
  const RateDecision decision = decide(limits_, state_, clock_());
  if (!decision.allowed()) {
    return refusal_status(decision.refused_by, limits_, state_.last_visit_time);
  }
  // Field by field: a whole-struct copy here went through the stack as two narrow stores and
  // one wide load, which the processor cannot forward (measured: ~6 ns per check).
  state_.last_visit_time = decision.state.last_visit_time;
  state_.count = decision.state.count;
  return {false, ""};
}

Status SiteRateLimiter::check_rate_limit(const Visit& visit) {
  validate_visit(visit);
  // The short path knows no cost, so a visit of cost 3 goes the extended way even without windows.
  if (!extended_ && visit.cost == 1) return check_rate_limit();
  return check_extended(visit);
}

Status SiteRateLimiter::check_extended(const Visit& visit) {
  const VisitDecision decision = decide_visit(limits_, state_, history_, clock_(), visit);
  if (!decision.allowed()) return visit_status(decision, limits_, history_);
  // decide_visit() has already updated history_ in place; only the state is left to store.
  state_ = decision.state;
  return {false, ""};
}

PenaltyResult SiteRateLimiter::penalize(double until, std::string_view reason,
                                        const PauseEscalation& escalation) {
  PenaltyResult result = apply_penalty(history_, clock_(), until, reason, escalation);
  // The short path never looks at history_, so without this a site with no windows would ignore
  // its new pause.
  extended_ = limits_.has_windows() || !history_.empty();
  return result;
}

void SiteRateLimiter::reset() {
  state_ = RateState{};
  history_ = RateHistory{};
  extended_ = limits_.has_windows();
}

void SiteRateLimiter::set_rules(std::shared_ptr<const RateRules> rules) {
  limits_.rules = std::move(rules);
  // Dropping the windows must not hide a pause still held in the history.
  extended_ = limits_.has_windows() || !history_.empty();
}

}  // namespace siteshelper::helper::sites
