#include "app/helper/sites/rate/site_limiters.h"

#include <utility>

namespace siteshelper::helper::sites {

SiteLimiters::SiteLimiters(Clock clock, std::shared_ptr<RateStateStore> store,
                           core::RateLimitOnError on_error, core::RateLimitClock clock_mode)
    : clock_(std::move(clock)), state_store_(std::move(store)) {
  if (!state_store_) return;
  clock_mode_ = clock_mode;
  guard_ = std::make_unique<RateGuard>(state_store_, on_error);
}

void SiteLimiters::build(const std::vector<db::Site>& sites) {
  for (const db::Site& site : sites) {
    // A later record with the same domain replaces the earlier record's limiter.
    limiters_.insert_or_assign(
        site.domain, std::make_shared<LimiterSlot>(SiteRateLimiter(
                         site.limit_interval, site.limit_count, site.limit_seconds, clock_)));
  }
}

SiteLimiters::LimiterSlot* SiteLimiters::find_slot(std::optional<std::string_view> domain) {
  if (!domain) return nullptr;
  const std::shared_ptr<LimiterSlot>* found = registry().find(*domain);
  return found == nullptr ? nullptr : found->get();
}

Status SiteLimiters::check(std::optional<std::string_view> domain) {
  // The lookup is written out here rather than through find_slot(): this is the hot path.
  if (!domain) return Status{true, ""};
  const std::shared_ptr<LimiterSlot>* found = registry().find(*domain);
  if (found == nullptr) return Status{true, ""};
  LimiterSlot& slot = **found;
  if (state_store_) return shared_call(slot, *domain, true).status;
  utils::MutexLock lock(slot.mutex);
  return slot.limiter.check_rate_limit();
}

std::optional<RateStatus> SiteLimiters::status(std::optional<std::string_view> domain) {
  LimiterSlot* slot = find_slot(domain);
  if (slot == nullptr) return std::nullopt;
  if (!state_store_) {
    utils::MutexLock lock(slot->mutex);
    return rate_status(slot->limiter.limits(), slot->limiter.state(), clock_());
  }
  return shared_call(*slot, *domain, false).after;
}

std::optional<RateCheckResult> SiteLimiters::check_with_status(
    std::optional<std::string_view> domain) {
  LimiterSlot* slot = find_slot(domain);
  if (slot == nullptr) return std::nullopt;
  if (!state_store_) {
    utils::MutexLock lock(slot->mutex);
    SiteRateLimiter& limiter = slot->limiter;
    const double now = clock_();
    const RateDecision decision = decide(limiter.limits(), limiter.state(), now);
    if (decision.allowed()) limiter.restore(decision.state);
    return RateCheckResult{decision_status(decision, limiter.limits()),
                           rate_status(limiter.limits(), limiter.state(), now)};
  }
  return shared_call(*slot, *domain, true);
}

RateCheckResult SiteLimiters::shared_call(LimiterSlot& slot, std::string_view domain, bool record) {
  // The slot's lock keeps this process's checks of the domain in order, so the limiter that
  // stands in for the store during an outage always holds the latest state this process saw.
  utils::MutexLock lock(slot.mutex);
  SiteRateLimiter& limiter = slot.limiter;
  RateRequest request{domain, limiter.limits(), clock_mode_, clock_(), std::nullopt, &clock_};
  if (record && slot.unsynced) request.floor = limiter.state();
  const std::optional<RateReply> reply = guard_->attempt(
      [&] { return record ? state_store_->check(request) : state_store_->peek(request); });
  if (!reply) return fallback(slot, request.now, record);
  if (!record && slot.unsynced) {
    // Visits allowed here during an outage reach the store with the next check; until then
    // a status read counts them too, as that check will.
    const RateState state = merge_floor(request.limits, reply->state, limiter.state());
    return {Status{}, rate_status(request.limits, state, reply->now)};
  }
  // After an outage the limiter keeps what it allowed meanwhile, whatever the store answers
  // (one that merged the floor answers with it already): it is never wound back below that.
  limiter.restore(slot.unsynced ? merge_floor(request.limits, reply->state, limiter.state())
                                : reply->state);
  slot.unsynced = false;
  return {refusal_status(reply->refused_by, request.limits, reply->state.last_visit_time),
          rate_status(request.limits, reply->state, reply->now)};
}

RateCheckResult SiteLimiters::fallback(LimiterSlot& slot, double now, bool record) {
  guard_->fell_back();
  SiteRateLimiter& limiter = slot.limiter;
  RateStatus after = rate_status(limiter.limits(), limiter.state(), now);
  switch (guard_->policy()) {
    case core::RateLimitOnError::raise:
      throw RateStoreUnavailable(guard_->unavailable_message());
    case core::RateLimitOnError::open:
      // Allowed and not recorded anywhere.
      after.allowed_now = true;
      after.refusing_rule = RateRule::none;
      after.next_allowed_time = now;
      return {Status{false, ""}, after};
    case core::RateLimitOnError::closed:
      after.allowed_now = false;
      after.refusing_rule = RateRule::none;
      after.next_allowed_time = std::nullopt;
      return {Status{true, ""}, after};
    case core::RateLimitOnError::local:
      break;
  }
  if (!record) return {Status{!after.allowed_now, ""}, after};
  const RateDecision decision = decide(limiter.limits(), limiter.state(), now);
  if (decision.allowed()) {
    limiter.restore(decision.state);
    slot.unsynced = true;
  }
  return {decision_status(decision, limiter.limits()),
          rate_status(limiter.limits(), limiter.state(), now)};
}

RateStoreCondition SiteLimiters::condition() const {
  return guard_ ? guard_->condition() : RateStoreCondition{};
}

}  // namespace siteshelper::helper::sites
