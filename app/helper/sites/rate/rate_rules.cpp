#include "app/helper/sites/rate/rate_rules.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <string>
#include <utility>

#include "app/core/config.h"
#include "app/utils/error.h"
#include "app/utils/local_time.h"
#include "app/utils/terminal_text.h"

namespace siteshelper::helper::sites {
namespace {

// Rounding in last + limit can leave the candidate time a few units in the last place short of
// the boundary; this many single steps always cover that.
constexpr int kMaxUlpSteps = 64;
// Beyond that (a last visit time far larger than the limits, where sums round away the limit
// altogether), growing steps find an allowed time within ~1100 doublings or reach infinity.
constexpr int kMaxGrowingSteps = 2200;

// The earliest time >= `from` at which decide() allows, or none. Allowing is monotone in the
// clock (each rule passes from some elapsed time on), so the first allowed time found upwards
// is the answer; the candidate computed from the limits is only where the search starts.
template <typename Allows>
std::optional<double> first_allowed_from(const Allows& allows, double from) {
  double t = from;
  for (int i = 0; i < kMaxUlpSteps; ++i) {
    if (!std::isfinite(t)) return std::nullopt;
    if (allows(t)) return t;
    t = std::nextafter(t, std::numeric_limits<double>::infinity());
  }
  double step = std::max(std::abs(t) * std::numeric_limits<double>::epsilon(),
                         std::numeric_limits<double>::denorm_min());
  for (int i = 0; i < kMaxGrowingSteps; ++i) {
    if (!std::isfinite(t)) return std::nullopt;
    if (allows(t)) return t;
    t += step;
    step *= 2;
  }
  return std::nullopt;
}

std::optional<double> next_allowed_time(const RateLimits& limits, const RateState& state,
                                        double now) {
  if (std::isnan(now)) return std::nullopt;
  const double last = state.last_visit_time;
  double candidate = now;
  if (limits.spacing_rule_on()) {
    candidate = std::max(candidate, last + static_cast<double>(limits.limit_seconds));
  }
  if (limits.count_rule_on()) {
    // With a negative limit_count even a new run (count 0) is full: refused for ever.
    if (limits.limit_count < 0 && state.count >= limits.limit_count) return std::nullopt;
    if (state.count >= limits.limit_count) {
      candidate = std::max(candidate, last + static_cast<double>(limits.limit_interval));
    }
  }
  if (std::isnan(candidate)) return std::nullopt;
  return first_allowed_from([&](double t) { return decide(limits, state, t).allowed(); },
                            candidate);
}

bool applies(const RateWindowRule& window, std::string_view kind) {
  return window.kind.empty() || window.kind == kind;
}

// For a length a double holds exactly (up to 2^53 s), e < L is floor(e) < L, which is what
// less_than() decides: the plain comparison gives the same answer, faster.
constexpr std::int64_t kExactInDouble = std::int64_t{1} << 53;

bool in_window(const RateWindowRule& window, const LoggedVisit& visit, double now) {
  if (window.seconds <= kExactInDouble && window.seconds >= -kExactInDouble) {
    return now - visit.time < static_cast<double>(window.seconds);
  }
  return rules_detail::less_than(now - visit.time, window.seconds);
}

// The visits of `kind` that `window` counts at `now`, as (time, cost), oldest first.
std::vector<std::pair<double, std::int64_t>> window_visits(const RateWindowRule& window,
                                                           const RateHistory& history, double now) {
  std::vector<std::pair<double, std::int64_t>> out;
  for (const LoggedVisit& v : history.visits) {
    if (applies(window, v.kind) && in_window(window, v, now)) out.emplace_back(v.time, v.cost);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::int64_t total_cost(const std::vector<std::pair<double, std::int64_t>>& visits) {
  std::int64_t used = 0;
  // Costs are at most kMaxVisitCost and entries at most kMaxLoggedVisits: no overflow.
  for (const auto& v : visits) used += v.second;
  return used;
}

// The costs of the visits of its kind that `window` counts at `now`. The log is in the order
// of the visits' times, so the newest are read first and the first one outside the window
// ends the reading.
std::int64_t window_used(const RateWindowRule& window, const RateHistory& history, double now) {
  std::int64_t used = 0;
  const auto& visits = history.visits;
  // A window of every kind over a length a double holds, the longest reading of a check, in
  // a loop of its own: in_window()'s plain comparison, and no kind to compare.
  if (window.kind.empty() && window.seconds <= kExactInDouble && window.seconds >= 1) {
    const double length = static_cast<double>(window.seconds);
    for (auto v = visits.rbegin(); v != visits.rend() && now - v->time < length; ++v) {
      used += v->cost;
    }
    return used;
  }
  const bool every_kind = window.kind.empty();
  for (auto v = visits.rbegin(); v != visits.rend(); ++v) {
    if (!in_window(window, *v, now)) break;
    if (every_kind || v->kind == window.kind) used += v->cost;
  }
  return used;
}

// Whether `cost` more fits in the window; when not, the logged visit whose leaving makes room
// (the newest one, or `now`, when the cost is larger than the window's count).
bool window_fits(const RateWindowRule& window, const RateHistory& history, double now,
                 std::int64_t cost, double& frees_visit) {
  if (window_used(window, history, now) + cost <= window.count) return true;
  const auto visits = window_visits(window, history, now);
  const std::int64_t used = total_cost(visits);
  frees_visit = visits.empty() ? now : visits.back().first;
  if (cost > window.count) return false;
  std::int64_t excess = used + cost - window.count;
  for (const auto& v : visits) {
    excess -= v.second;
    if (excess <= 0) {
      frees_visit = v.first;
      break;
    }
  }
  return false;
}

// Records an allowed visit after every logged one no later than it.
void log_visit(RateHistory& history, double now, const Visit& visit) {
  auto at = history.visits.end();
  while (at != history.visits.begin() && std::prev(at)->time > now) --at;
  history.visits.insert(at, LoggedVisit{now, visit.cost, std::string(visit.kind)});
}

// How much older than the newest judged so far a clock reading may be when its check is
// judged: the longest a call may wait (a client clock is read before the call). Visits are
// kept that long past their windows, so that such a check still counts them.
constexpr double kLateReadingSeconds = core::kMaxRateLimitTimeoutMs / 1000.0;

// Visits that have left every window are dropped from the front once this many (or a quarter
// of the log) have gathered there.
constexpr std::size_t kTrimBatch = 32;

// Lets go of the visits at the front that no window of their kind counts any more; sweeps the
// whole log when it holds twice what the windows can count, then keeps at most
// kMaxLoggedVisits, the newest.
void trim_log(const RateLimits& limits, RateHistory& history, double now) {
  // A visit stays while a check judged by a reading up to kLateReadingSeconds older than
  // `now` would still count it: such a check can arrive after this one (its caller's clock
  // read before a wait), and must see every visit its windows hold.
  const double oldest_reading = now - kLateReadingSeconds;
  auto counted = [&](const LoggedVisit& v) {
    if (!limits.rules) return false;
    return std::any_of(limits.rules->windows.begin(), limits.rules->windows.end(),
                       [&](const RateWindowRule& w) {
                         // The time first: the visits at the front are out of most windows,
                         // and comparing kinds compares text.
                         return in_window(w, v, oldest_reading) && applies(w, v.kind);
                       });
  };
  auto& visits = history.visits;
  // The visits at the front that have left every window go in batches, so that a check does
  // not move the whole log each time one leaves; reading stops before them anyway. A batch is
  // kTrimBatch of them, or a quarter of the log: whether the first that many have all left is
  // asked newest first, where one still counted ends the question at once on most checks.
  const std::size_t batch = std::min(kTrimBatch, (visits.size() + 3) / 4);
  const auto batch_end = visits.begin() + static_cast<std::ptrdiff_t>(batch);
  if (std::none_of(std::make_reverse_iterator(batch_end), visits.rend(), counted)) {
    visits.erase(visits.begin(), std::find_if(batch_end, visits.end(), counted));
  }
  // Visits still counted are at most the windows' counts together: once the log holds twice
  // that, it is swept whole (a visit of a short window's kind can stand behind one a longer
  // window still counts, where the front alone never reaches it).
  std::int64_t counts = 0;
  if (limits.rules) {
    for (const RateWindowRule& w : limits.rules->windows)
      counts += std::max<std::int64_t>(w.count, 0);
  }
  const std::size_t sweep_at = static_cast<std::size_t>(
      std::min(std::max<std::int64_t>(2 * counts, kTrimBatch), kMaxLoggedVisits));
  if (visits.size() <= sweep_at) return;
  std::erase_if(visits, [&](const LoggedVisit& v) { return !counted(v); });
  if (visits.size() > static_cast<std::size_t>(kMaxLoggedVisits)) {
    visits.erase(visits.begin(), visits.end() - static_cast<std::ptrdiff_t>(kMaxLoggedVisits));
  }
}

}  // namespace

std::string pause_reason_text(std::string_view text) {
  std::string safe = utils::terminal_safe(text, std::numeric_limits<std::size_t>::max());
  if (safe.size() <= kMaxPauseReasonBytes) return safe;
  std::size_t cut = kMaxPauseReasonBytes;
  while (cut > 0 && (static_cast<unsigned char>(safe[cut]) & 0xC0) == 0x80) --cut;
  safe.resize(cut);
  return safe;
}

namespace {

// The shortest the n-th pause may be, in seconds; 0 with the escalation off.
double escalated_seconds(const PauseEscalation& e, std::int64_t events) {
  if (e.first_seconds <= 0) return 0;
  double length = static_cast<double>(e.first_seconds);
  for (std::int64_t i = 1; i < events && length < static_cast<double>(e.max_seconds); ++i) {
    length *= static_cast<double>(std::max<std::int64_t>(e.factor, 1));
  }
  return std::min(length, static_cast<double>(e.max_seconds));
}

}  // namespace

const char* rule_name(RateRule rule) noexcept {
  switch (rule) {
    case RateRule::spacing:
      return "spacing";
    case RateRule::count:
      return "count";
    case RateRule::pause:
      return "pause";
    case RateRule::window:
      return "window";
    case RateRule::none:
      break;
  }
  return "";
}

void validate_rate_windows(const std::vector<RateWindowRule>& windows) {
  std::int64_t total = 0;
  for (const RateWindowRule& w : windows) {
    // Named only when wrong: the rules of every windowed check are checked again before a store
    // sends them.
    const auto name = [&w] {
      return std::to_string(w.seconds) + ":" + std::to_string(w.count) +
             (w.kind.empty() ? "" : ":" + utils::terminal_safe(w.kind));
    };
    if (w.seconds < 1)
      throw InvalidArgument("window " + name() + ": its length must be at least 1 second");
    if (w.count < 1 || w.count > kMaxWindowCount) {
      throw InvalidArgument("window " + name() + ": its count must be from 1 to " +
                            std::to_string(kMaxWindowCount));
    }
    if (!w.kind.empty()) validate_visit(Visit{w.kind, 1});
    total += w.count;
  }
  if (total > kMaxLoggedVisits) {
    throw InvalidArgument("the counts of a site's windows add up to more than " +
                          std::to_string(kMaxLoggedVisits));
  }
}

std::shared_ptr<const RateRules> make_rate_rules(std::vector<RateWindowRule> windows) {
  if (windows.empty()) return nullptr;
  validate_rate_windows(windows);
  auto rules = std::make_shared<RateRules>();
  rules->windows = std::move(windows);
  return rules;
}

void validate_visit(const Visit& visit) {
  if (visit.cost < 1 || visit.cost > kMaxVisitCost) {
    throw InvalidArgument("the cost of a visit must be from 1 to " + std::to_string(kMaxVisitCost) +
                          ", not " + std::to_string(visit.cost));
  }
  const bool printable = std::all_of(visit.kind.begin(), visit.kind.end(), [](char c) {
    return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f;
  });
  if (visit.kind.empty() || visit.kind.size() > 64 || !printable) {
    throw InvalidArgument(
        "the kind of a visit must be 1 to 64 printable ASCII characters "
        "without spaces, not " +
        utils::quoted_text(visit.kind));
  }
}

VisitDecision decide_visit(const RateLimits& limits, const RateState& state, RateHistory& history,
                           double now, const Visit& visit) {
  VisitDecision d;
  d.state = state;
  if (history.pause.in_force(now)) {
    d.refused_by = RateRule::pause;
    return d;
  }
  const double elapsed = now - state.last_visit_time;
  if (limits.spacing_rule_on() && rules_detail::less_than(elapsed, limits.limit_seconds)) {
    d.refused_by = RateRule::spacing;
    return d;
  }
  std::int64_t count = state.count;
  if (limits.count_rule_on()) {
    if (rules_detail::greater_than(elapsed, limits.limit_interval)) count = 0;
    std::int64_t after = 0;
    // With cost 1 this is decide()'s count >= limit_count.
    if (__builtin_add_overflow(count, visit.cost, &after) || after > limits.limit_count) {
      d.refused_by = RateRule::count;
      return d;
    }
    count = after;
  }
  bool logged = false;
  if (limits.has_windows()) {
    const auto& windows = limits.rules->windows;
    for (std::size_t i = 0; i < windows.size(); ++i) {
      if (!applies(windows[i], visit.kind)) continue;
      logged = true;
      if (!window_fits(windows[i], history, now, visit.cost, d.frees_visit)) {
        d.refused_by = RateRule::window;
        d.window = i;
        return d;
      }
    }
  }
  d.state = {now, count};
  if (logged) log_visit(history, now, visit);
  if (!history.visits.empty()) trim_log(limits, history, now);
  return d;
}

Status visit_status(const VisitDecision& decision, const RateLimits& limits,
                    const RateHistory& history) {
  switch (decision.refused_by) {
    case RateRule::pause: {
      std::string text =
          "触发流控规则，站点要求暂停访问至 " + utils::format_local_time(history.pause.until);
      if (!history.pause.reason.empty()) text += "，原因：" + history.pause.reason;
      return {true, std::move(text)};
    }
    case RateRule::window: {
      const RateWindowRule& w = limits.rules->windows.at(decision.window);
      return {true, "触发流控规则，" + std::to_string(w.seconds) + " 秒内访问次数不得超过 " +
                        std::to_string(w.count) + " 次，上次访问时间：" +
                        utils::format_local_time(decision.frees_visit)};
    }
    default:
      return refusal_status(decision.refused_by, limits, decision.state.last_visit_time);
  }
}

PenaltyResult apply_penalty(RateHistory& history, double now, double until, std::string_view reason,
                            const PauseEscalation& escalation) {
  PenaltyResult r;
  RatePause& pause = history.pause;
  const bool in_force = pause.in_force(now);
  if (!(until > now) || !std::isfinite(until)) {
    r.why_none = "the pause asked for ends at or before now";
    r.paused = in_force;
    r.until = in_force ? pause.until : 0;
    return r;
  }
  if (in_force) {
    // The same event reported again (another response of the same burst): never shorter,
    // never escalated.
    if (until > pause.until) {
      pause.until = until;
      if (!reason.empty()) pause.reason = pause_reason_text(reason);
      r.extended = true;
    }
    r.paused = true;
    r.until = pause.until;
    return r;
  }
  std::int64_t events =
      pause.events < std::numeric_limits<std::int64_t>::max() ? pause.events + 1 : pause.events;
  // A quiet stretch longer than the longest pause starts the escalation over.
  if (pause.until != 0 && now - pause.until > static_cast<double>(escalation.max_seconds)) {
    events = 1;
  }
  const double end = std::max(until, now + escalated_seconds(escalation, events));
  pause = RatePause{end, now, events, pause_reason_text(reason)};
  r.paused = r.extended = r.new_event = true;
  r.until = end;
  return r;
}

Status refusal_status(RateRule rule, const RateLimits& limits, double last_visit_time) {
  switch (rule) {
    case RateRule::spacing:
      return {true, "触发流控规则，访问间隔不得小于 " + std::to_string(limits.limit_seconds) +
                        " 秒，上次访问时间：" + utils::format_local_time(last_visit_time)};
    case RateRule::count:
      return {true, "触发流控规则，" + std::to_string(limits.limit_interval) +
                        " 秒内访问次数不得超过 " + std::to_string(limits.limit_count) +
                        " 次，上次访问时间：" + utils::format_local_time(last_visit_time)};
    case RateRule::pause:
    case RateRule::window:
      // Worded from the history by visit_status(); refused all the same.
      return {true, ""};
    case RateRule::none:
      break;
  }
  return {false, ""};
}

RateStatus rate_status(const RateLimits& limits, const RateState& state, double now) {
  const RateDecision decision = decide(limits, state, now);
  RateStatus status;
  status.allowed_now = decision.allowed();
  status.refusing_rule = decision.refused_by;
  status.count = state.count;
  if (state.last_visit_time != 0) status.last_visit_time = state.last_visit_time;
  status.next_allowed_time =
      status.allowed_now ? std::optional<double>(now) : next_allowed_time(limits, state, now);
  if (limits.count_rule_on()) {
    // Whether the run has ended is judged before the spacing rule: a run can be over while
    // the spacing rule still refuses.
    const bool run_ended =
        rules_detail::greater_than(now - state.last_visit_time, limits.limit_interval);
    const std::int64_t in_run = run_ended ? 0 : state.count;
    // A count read from a store is not trusted to lie within the limit: no overflow either way.
    std::int64_t left = 0;
    if (__builtin_sub_overflow(limits.limit_count, in_run, &left)) {
      left = in_run < 0 ? std::numeric_limits<std::int64_t>::max() : 0;
    }
    status.remaining_in_run = std::max<std::int64_t>(left, 0);
    if (!run_ended && state.count > 0) {
      status.run_ends_at = state.last_visit_time + static_cast<double>(limits.limit_interval);
    }
  }
  return status;
}

RateStatus rate_status(const RateLimits& limits, const RateState& state, const RateHistory& history,
                       double now, const Visit& visit) {
  RateStatus status = rate_status(limits, state, now);
  if (history.empty() && !limits.has_windows() && visit.cost == 1) return status;
  RateHistory scratch = history;
  const VisitDecision d = decide_visit(limits, state, scratch, now, visit);
  status.allowed_now = d.allowed();
  status.refusing_rule = d.refused_by;
  if (history.pause.in_force(now)) status.pause = history.pause;
  if (limits.has_windows()) {
    for (const RateWindowRule& w : limits.rules->windows) {
      WindowStatus ws{w, 0, std::nullopt};
      const auto visits = window_visits(w, history, now);
      ws.used = total_cost(visits);
      if (!visits.empty()) ws.next_slot_at = visits.front().first + static_cast<double>(w.seconds);
      status.windows.push_back(std::move(ws));
    }
  }
  if (d.allowed()) {
    status.next_allowed_time = now;
    return status;
  }
  // Where the search starts: the latest moment any rule that refuses now lets go.
  double candidate = std::max(now, history.pause.in_force(now) ? history.pause.until : now);
  if (limits.spacing_rule_on()) {
    candidate =
        std::max(candidate, state.last_visit_time + static_cast<double>(limits.limit_seconds));
  }
  if (limits.count_rule_on()) {
    if (visit.cost > limits.limit_count) {
      status.next_allowed_time = std::nullopt;
      return status;
    }
    std::int64_t after = 0;
    if (__builtin_add_overflow(state.count, visit.cost, &after) || after > limits.limit_count) {
      candidate =
          std::max(candidate, state.last_visit_time + static_cast<double>(limits.limit_interval));
    }
  }
  if (limits.has_windows()) {
    for (const RateWindowRule& w : limits.rules->windows) {
      if (!applies(w, visit.kind)) continue;
      double frees = 0;
      if (window_fits(w, history, now, visit.cost, frees)) continue;
      if (visit.cost > w.count) {
        status.next_allowed_time = std::nullopt;
        return status;
      }
      candidate = std::max(candidate, frees + static_cast<double>(w.seconds));
    }
  }
  if (std::isnan(candidate)) {
    status.next_allowed_time = std::nullopt;
    return status;
  }
  status.next_allowed_time = first_allowed_from(
      [&](double t) {
        RateHistory h = history;
        return decide_visit(limits, state, h, t, visit).allowed();
      },
      candidate);
  return status;
}

}  // namespace siteshelper::helper::sites
