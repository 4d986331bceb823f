/*
 * Answers checks, status reads, penalties and resets for a domain, from an in-process limiter or
 * from a store that several processes can share. A call finds the domain's slot in the current
 * registry and works under that slot's lock. Without a store the slot's limiter decides; with one,
 * the call goes through guard_ and the limiter is kept as a copy of what the store answered. When
 * the store cannot answer, the failure policy does, and visits the limiter allows meanwhile are
 * flagged by slot.unsynced until a recorded check hands them to the store.
 */
#include "app/helper/sites/rate/site_limiters.h"

#include <utility>

#include "app/utils/terminal_text.h"

namespace siteshelper::helper::sites {
std::shared_ptr<const RateRules> SiteLimiters::rules_of(const db::Site& site) {
  std::vector<RateWindowRule> windows;
  windows.reserve(site.rate_windows.size());
  for (const db::RateWindow& w : site.rate_windows) windows.push_back({w.seconds, w.count, w.kind});
  try {
    return make_rate_rules(std::move(windows));
  } catch (const InvalidArgument& e) {
    throw InvalidArgument("site " + utils::quoted_text(site.domain) + ": " + e.what());
  }
}

SiteRateLimiter SiteLimiters::limiter_for(const db::Site& site, const Clock& clock) {
  SiteRateLimiter limiter(site.limit_interval, site.limit_count, site.limit_seconds, clock);
  // Only a site with windows gets rules, so the others never go through make_rate_rules().
  if (!site.rate_windows.empty()) limiter.set_rules(rules_of(site));
  return limiter;
}

SiteLimiters::SiteLimiters(Clock clock, std::shared_ptr<RateStateStore> store,
                           core::RateLimitOnError on_error, core::RateLimitClock clock_mode)
    : clock_(std::move(clock)), state_store_(std::move(store)) {
  // Without a store guard_ stays null and `on_error` and `clock_mode` have no effect; code that
  // uses guard_ must first know that there is a store.
  if (!state_store_) return;
  clock_mode_ = clock_mode;
  guard_ = std::make_unique<RateGuard>(state_store_, on_error);
}

void SiteLimiters::build(const std::vector<db::Site>& sites) {
  for (const db::Site& site : sites) {
    // A later record with the same domain replaces the earlier record's limiter.
    limiters_.insert_or_assign(site.domain,
                               std::make_shared<LimiterSlot>(limiter_for(site, clock_)));
  }
}

SiteLimiters::LimiterSlot* SiteLimiters::find_slot(std::optional<std::string_view> domain) {
  if (!domain) return nullptr;
  const std::shared_ptr<LimiterSlot>* found = registry().find(*domain);
  // The raw pointer stays good after a rebuild(): replaced registries are kept, and each shares
  // ownership of its slots.
  return found == nullptr ? nullptr : found->get();
}

Status SiteLimiters::check(std::optional<std::string_view> domain) {
  // The lookup is written out here rather than through find_slot(): this is the hot path.
  if (!domain) return Status{true, ""};
  const std::shared_ptr<LimiterSlot>* found = registry().find(*domain);
  // True in a Status means refused, so a missing or unknown domain is refused, not let through.
  if (found == nullptr) return Status{true, ""};
  LimiterSlot& slot = **found;
  if (state_store_) return shared_call(slot, *domain, true, Visit{}).status;
  utils::MutexLock lock(slot.mutex);
  return slot.limiter.check_rate_limit();
}

Status SiteLimiters::check(std::optional<std::string_view> domain, const Visit& visit) {
  // Before the lookup, so that a bad visit is treated alike for known and unknown domains.
  validate_visit(visit);
  LimiterSlot* slot = find_slot(domain);
  if (slot == nullptr) return Status{true, ""};
  if (state_store_) return shared_call(*slot, *domain, true, visit).status;
  utils::MutexLock lock(slot->mutex);
  return slot->limiter.check_rate_limit(visit);
}

std::optional<RateStatus> SiteLimiters::status(std::optional<std::string_view> domain,
                                               const Visit& visit) {
  validate_visit(visit);
  LimiterSlot* slot = find_slot(domain);
  if (slot == nullptr) return std::nullopt;
  if (!state_store_) {
    utils::MutexLock lock(slot->mutex);
    return rate_status(slot->limiter.limits(), slot->limiter.state(), slot->limiter.history(),
                       clock_(), visit);
  }
  // With `record` false the store is only peeked at, and the Status half of the answer is dropped.
  return shared_call(*slot, *domain, false, visit).after;
}

std::optional<RateCheckResult> SiteLimiters::check_with_status(
    std::optional<std::string_view> domain, const Visit& visit) {
  validate_visit(visit);
  LimiterSlot* slot = find_slot(domain);
  if (slot == nullptr) return std::nullopt;
  if (!state_store_) {
    utils::MutexLock lock(slot->mutex);
    SiteRateLimiter& limiter = slot->limiter;
    // One reading serves both the decision and the status after it, so the two are judged at the
    // same moment.
    const double now = clock_();
    // decide_visit() changes the history it is given, so it works on a copy; the copy goes back
    // only with an allowed visit, and a refusal leaves the limiter as it was.
    RateHistory history = limiter.history();
    const VisitDecision decision =
        decide_visit(limiter.limits(), limiter.state(), history, now, visit);
    if (decision.allowed()) limiter.restore(decision.state, std::move(history));
    // Both parts read the limiter's own history, since the local copy has been moved from once a
    // visit is allowed.
    return RateCheckResult{
        visit_status(decision, limiter.limits(), limiter.history()),
        rate_status(limiter.limits(), limiter.state(), limiter.history(), now, visit)};
  }
  return shared_call(*slot, *domain, true, visit);
}

std::optional<PenaltyResult> SiteLimiters::penalize(std::string_view domain, double until,
                                                    std::string_view reason) {
  LimiterSlot* slot = find_slot(domain);
  if (slot == nullptr) return std::nullopt;
  utils::MutexLock lock(slot->mutex);
  SiteRateLimiter& limiter = slot->limiter;
  if (!state_store_) return limiter.penalize(until, reason, escalation_);
  const PenaltyRequest request{domain, clock_mode_, clock_(), until, reason, escalation_, &clock_};
  std::optional<PenaltyResult> result;
  // The guard passes on a RateReply, so the penalty leaves through `result`; the empty reply only
  // says that the call went through.
  const std::optional<RateReply> done = guard_->attempt([&] {
    result = state_store_->penalize(request);
    return RateReply{};
  });
  // Kept here too: the limiter stands in for the store during an outage, and a report made
  // meanwhile reaches the store with the next check (the floor).
  const PenaltyResult local = limiter.penalize(until, reason, escalation_);
  // The store's answer wins over the local one, as it was worked out from the history that all its
  // users share.
  if (done && result) return result;
  guard_->fell_back();
  if (guard_->policy() == core::RateLimitOnError::raise) {
    throw RateStoreUnavailable(guard_->unavailable_message());
  }
  // The pause sits in the limiter's history, which the next recorded check sends along as
  // floor_history because of this flag.
  slot->unsynced = true;
  return local;
}

bool SiteLimiters::reset(std::string_view domain) {
  LimiterSlot* slot = find_slot(domain);
  if (slot == nullptr) return false;
  utils::MutexLock lock(slot->mutex);
  if (state_store_) {
    // Not answered by the policy: a reset that did not happen must not look as if it had.
    const std::optional<RateReply> done = guard_->attempt([&] {
      state_store_->reset(domain);
      return RateReply{};
    });
    // Thrown before the limiter is touched, so a failed reset leaves the local state and its flag
    // in place.
    if (!done) throw RateStoreUnavailable(guard_->unavailable_message());
  }
  slot->limiter.reset();
  // Cleared together with the state; left set, it would mark an empty limiter as holding something
  // the store lacks.
  slot->unsynced = false;
  return true;
}

RateCheckResult SiteLimiters::shared_call(LimiterSlot& slot, std::string_view domain, bool record,
                                          const Visit& visit) {
  // The slot's lock keeps this process's checks of the domain in order, so the limiter that
  // stands in for the store during an outage always holds the latest state this process saw.
  utils::MutexLock lock(slot.mutex);
  SiteRateLimiter& limiter = slot.limiter;
  // The clock goes along with its reading, so that a store that first waits for a lock can read
  // the time again once it holds it.
  RateRequest request{domain,       limiter.limits(), clock_mode_, clock_(),
                      std::nullopt, &clock_,          visit,       nullptr};
  // A peek carries no floor, because it records nothing and the visits would still be owed to the
  // store afterwards.
  if (record && slot.unsynced) {
    request.floor = limiter.state();
    // A pointer into the limiter is enough: the slot's lock is held until the store has answered.
    request.floor_history = &limiter.history();
  }
  const std::optional<RateReply> reply = guard_->attempt(
      [&] { return record ? state_store_->check(request) : state_store_->peek(request); });
  if (!reply) return fallback(slot, request.now, record, visit);
  if (!record && slot.unsynced) {
    // Visits allowed here during an outage reach the store with the next check; until then
    // a status read counts them too, as that check will.
    const RateState state = merge_floor(request.limits, reply->state, limiter.state());
    const RateHistory history = merge_history(reply->history, &limiter.history());
    return {Status{}, rate_status(request.limits, state, history, reply->now, visit)};
  }
  // After an outage the limiter keeps what it allowed meanwhile, whatever the store answers
  // (one that merged the floor answers with it already): it is never wound back below that.
  const RateState state =
      slot.unsynced ? merge_floor(request.limits, reply->state, limiter.state()) : reply->state;
  // Both must be empty to skip the history. If another process reset the domain, the store answers
  // with none while this limiter may still log three visits, and those have to be replaced.
  if (reply->history.empty() && limiter.history().empty()) {
    limiter.restore(state);
  } else {
    limiter.restore(
        state, slot.unsynced ? merge_history(reply->history, &limiter.history()) : reply->history);
  }
  // Reached with the flag set only by a check that carried the floor, since a read with it set has
  // returned above.
  slot.unsynced = false;
  // The caller is told what the store decided, not what the limiter holds after a merge.
  return {visit_status(reply->decision(), request.limits, reply->history),
          rate_status(request.limits, reply->state, reply->history, reply->now, visit)};
}

RateCheckResult SiteLimiters::fallback(LimiterSlot& slot, double now, bool record,
                                       const Visit& visit) {
  guard_->fell_back();
  SiteRateLimiter& limiter = slot.limiter;
  // Judged by the limiter's own copy; the open and closed policies then overwrite only the fields
  // that say whether and when a visit may go.
  RateStatus after = rate_status(limiter.limits(), limiter.state(), limiter.history(), now, visit);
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
      // No rule refuses here, the policy does, and so no time can be named at which the refusal
      // ends.
      after.refusing_rule = RateRule::none;
      after.next_allowed_time = std::nullopt;
      return {Status{true, ""}, after};
    case core::RateLimitOnError::local:
      break;
  }
  // A status read stops here, leaving the limiter and the flag alone; Status holds "refused",
  // hence the negation.
  if (!record) return {Status{!after.allowed_now, ""}, after};
  RateHistory history = limiter.history();
  const VisitDecision decision =
      decide_visit(limiter.limits(), limiter.state(), history, now, visit);
  if (decision.allowed()) {
    limiter.restore(decision.state, std::move(history));
    // Set only for an allowed visit: a refused one changes nothing that the store would have to
    // learn.
    slot.unsynced = true;
  }
  return {visit_status(decision, limiter.limits(), limiter.history()),
          rate_status(limiter.limits(), limiter.state(), limiter.history(), now, visit)};
}

RateStoreCondition SiteLimiters::condition() const {
  // Without a store there is no guard to ask, and a default condition is returned.
  return guard_ ? guard_->condition() : RateStoreCondition{};
}

}  // namespace siteshelper::helper::sites
