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
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/helper/sites/status.h"
#include "app/utils/export.h"

namespace siteshelper::helper::sites {

// The kind of visit a check is for when the caller names none.
inline constexpr std::string_view kDefaultVisitKind = "search";

// The largest count a rolling window may have, and the most visits all of a site's windows
// together may have to remember: the log of a site (RateHistory::visits) never holds more
// entries than the counts of its windows add up to, so this bounds its memory.
inline constexpr std::int64_t kMaxWindowCount = 10000;
inline constexpr std::int64_t kMaxLoggedVisits = 10000;
// The largest cost one check may have.
inline constexpr std::int64_t kMaxVisitCost = 1000000;
// The longest reason a pause keeps, in bytes (cut at a character boundary).
inline constexpr std::size_t kMaxPauseReasonBytes = 200;

// No stretch of `seconds` seconds holds allowed visits of `kind` ("" = every kind) whose costs
// add up to more than `count`.
struct RateWindowRule {
  std::int64_t seconds = 0;
  std::int64_t count = 0;
  std::string kind;

  friend bool operator==(const RateWindowRule&, const RateWindowRule&) = default;
};

// The rules beyond the three limits. Immutable once made: limits share them by pointer, so
// copying the limits of a site without them copies a null pointer.
struct RateRules {
  std::vector<RateWindowRule> windows;

  friend bool operator==(const RateRules&, const RateRules&) = default;
};

// Checks the windows (length and count at least 1, count at most kMaxWindowCount, all counts
// together at most kMaxLoggedVisits) and shares them; none for an empty list. Throws
// InvalidArgument naming the window that is wrong.
SITESHELPER_EXPORT std::shared_ptr<const RateRules> make_rate_rules(
    std::vector<RateWindowRule> windows);
// The same checks without sharing a copy (a store checks the rules of every request it sends).
SITESHELPER_EXPORT void validate_rate_windows(const std::vector<RateWindowRule>& windows);

// The three limits of one site. 0 switches a rule off; any other value, negative ones
// included, is in force as given.
struct RateLimits {
  // A constructor rather than aggregate initialisation: GCC 12 takes the shared pointer of a
  // braced {interval, count, seconds} for uninitialised (-Wmaybe-uninitialized).
  RateLimits() = default;
  RateLimits(std::int64_t interval, std::int64_t count, std::int64_t seconds,
             std::shared_ptr<const RateRules> windows = nullptr) noexcept
      : limit_interval(interval),
        limit_count(count),
        limit_seconds(seconds),
        rules(std::move(windows)) {}

  std::int64_t limit_interval = 0;
  std::int64_t limit_count = 0;
  std::int64_t limit_seconds = 0;
  // The rolling windows; null when the site has none.
  std::shared_ptr<const RateRules> rules = nullptr;

  // The limits as a site record holds them: no value counts as 0.
  static RateLimits from(std::optional<std::int64_t> limit_interval,
                         std::optional<std::int64_t> limit_count,
                         std::optional<std::int64_t> limit_seconds) noexcept {
    return {limit_interval.value_or(0), limit_count.value_or(0), limit_seconds.value_or(0),
            nullptr};
  }
  bool spacing_rule_on() const noexcept { return limit_seconds != 0; }
  bool count_rule_on() const noexcept { return limit_interval != 0 && limit_count != 0; }
  bool has_windows() const noexcept { return rules && !rules->windows.empty(); }

  friend bool operator==(const RateLimits& a, const RateLimits& b) {
    return a.limit_interval == b.limit_interval && a.limit_count == b.limit_count &&
           a.limit_seconds == b.limit_seconds &&
           (a.rules == b.rules || (a.rules && b.rules && *a.rules == *b.rules) ||
            (!a.has_windows() && !b.has_windows()));
  }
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
enum class RateRule : std::uint8_t { none = 0, spacing = 1, count = 2, pause = 3, window = 4 };

// "spacing", "count", "pause", "window", or "" for none.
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

// One visit asked for: its kind and what it costs (a paged search that makes two requests
// costs 2). check(domain) is {"search", 1}.
struct Visit {
  std::string_view kind = kDefaultVisitKind;
  std::int64_t cost = 1;
};

// Throws InvalidArgument unless 1 <= cost <= kMaxVisitCost and the kind is 1 to 64 bytes of
// printable ASCII without spaces.
SITESHELPER_EXPORT void validate_visit(const Visit& visit);

// The site's own request to be left alone (a 429 with Retry-After, a "limit reached" page).
struct RatePause {
  double until = 0;         // no check is allowed before this; 0: none was ever recorded
  double since = 0;         // when the pause in force began
  std::int64_t events = 0;  // pauses recorded since the last reset, for the escalation
  std::string reason;       // terminal-safe, at most kMaxPauseReasonBytes

  bool in_force(double now) const noexcept { return until != 0 && now < until; }
  friend bool operator==(const RatePause&, const RatePause&) = default;
};

// One allowed visit that a rolling window still counts.
struct LoggedVisit {
  double time = 0;
  std::int64_t cost = 0;
  std::string kind;

  friend bool operator==(const LoggedVisit&, const LoggedVisit&) = default;
};

// What a site remembers beyond RateState: the pause and the log of the rolling windows
// (a sliding log: each allowed visit a window could still count, in the order of their
// times, with its cost; at most one entry per allowed check and never more than
// kMaxLoggedVisits). Visits leave from the front once their windows, and a check judged by a
// reading up to the longest call deadline late, let them go; one that no
// window counts any more but stands behind one that is still counted goes when the log is
// swept, which happens before it could pass kMaxLoggedVisits. Empty for a site
// that has neither, which then answers exactly as decide() does.
struct RateHistory {
  RatePause pause;
  // A vector, not a deque: an empty one allocates nothing, and every reply holds one.
  std::vector<LoggedVisit> visits;

  bool empty() const noexcept { return pause.until == 0 && pause.events == 0 && visits.empty(); }
  friend bool operator==(const RateHistory&, const RateHistory&) = default;
};

struct VisitDecision {
  RateRule refused_by = RateRule::none;
  RateState state;  // after the check: the given state when refused
  // A window refused: its index in the rules, and the logged visit whose leaving frees it
  // (the newest one when the cost can never fit).
  std::size_t window = 0;
  double frees_visit = 0;

  bool allowed() const noexcept { return refused_by == RateRule::none; }
};

// One check of `visit` at `now` with every rule: the pause first, then decide()'s two rules
// (for every kind; a cost n counts n visits of the run), then each window that applies to the
// kind. An allowed check records the visit in `history` (and drops what no window can count
// any more); a refused one changes nothing. With no windows and no pause in force, the same
// answer as decide().
SITESHELPER_EXPORT VisitDecision decide_visit(const RateLimits& limits, const RateState& state,
                                              RateHistory& history, double now,
                                              const Visit& visit = {});

// The answer of a decision: {false, ""}, the spacing and count messages, the pause's
// ("触发流控规则， 站点要求暂停访问至 T" and "，原因：R" when a reason was given), or a window's
// count message with the window's length and count and the visit that frees it.
SITESHELPER_EXPORT Status visit_status(const VisitDecision& decision, const RateLimits& limits,
                                       const RateHistory& history);

// How the pause of a report is lengthened when reports come again and again (host settings
// RATE_LIMIT_PAUSE_FIRST_SECONDS, _FACTOR, _MAX_SECONDS): the n-th pause since the last
// reset lasts at least first_seconds * factor^(n-1), at most max_seconds. first_seconds 0:
// off, each pause lasts as the site asked.
struct PauseEscalation {
  std::int64_t first_seconds = 0;
  std::int64_t factor = 2;
  std::int64_t max_seconds = 3600;
};

// A pause's reason as it is kept: made safe for a terminal, cut to kMaxPauseReasonBytes.
SITESHELPER_EXPORT std::string pause_reason_text(std::string_view reason);

struct PenaltyResult {
  bool paused = false;     // a pause is in force after the report
  bool extended = false;   // this report moved its end later
  bool new_event = false;  // this report began a pause (counted for the escalation)
  double until = 0;        // the pause's end after the report (0 when none)
  std::string why_none;    // when the report asked for no pause: why
};

// Records the site's request to be left alone until `until` in `history`, as a store does
// atomically with the rest of the site's state. A pause in force is extended, never shortened,
// and a report during it is no new event; otherwise a report with `until` after `now` begins
// a pause, escalated as `escalation` says. A report for no time after `now` changes nothing.
SITESHELPER_EXPORT PenaltyResult apply_penalty(RateHistory& history, double now, double until,
                                               std::string_view reason,
                                               const PauseEscalation& escalation);

// The pause and the state of each window, for status.
struct WindowStatus {
  RateWindowRule rule;
  std::int64_t used = 0;               // costs of the visits in the window now
  std::optional<double> next_slot_at;  // when the oldest of them leaves; none when empty

  friend bool operator==(const WindowStatus&, const WindowStatus&) = default;
};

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
  // The site's pause, while one is in force (until, reason, since, events).
  std::optional<RatePause> pause;
  // One entry per window of the limits, in their order.
  std::vector<WindowStatus> windows;

  friend bool operator==(const RateStatus&, const RateStatus&) = default;
};

SITESHELPER_EXPORT RateStatus rate_status(const RateLimits& limits, const RateState& state,
                                          double now);
// The same with the pause and the windows, for `visit`.
SITESHELPER_EXPORT RateStatus rate_status(const RateLimits& limits, const RateState& state,
                                          const RateHistory& history, double now,
                                          const Visit& visit = {});

}  // namespace siteshelper::helper::sites

#endif  // SITESHELPER_HELPER_SITES_RATE_RATE_RULES_H_
