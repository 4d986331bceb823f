#include "app/helper/sites/rate/rate_rules.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "app/utils/local_time.h"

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
std::optional<double> first_allowed_from(const RateLimits& limits, const RateState& state,
                                         double from) {
  auto allows = [&](double t) { return decide(limits, state, t).allowed(); };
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
  return first_allowed_from(limits, state, candidate);
}

}  // namespace

const char* rule_name(RateRule rule) noexcept {
  switch (rule) {
    case RateRule::spacing:
      return "spacing";
    case RateRule::count:
      return "count";
    case RateRule::none:
      break;
  }
  return "";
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

}  // namespace siteshelper::helper::sites
