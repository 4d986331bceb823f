/*
 * Decides rate checks from per-domain states in memory, holding the domain's shard lock from
 * lookup to write-back so that two checks of one domain cannot both start from the same state; a
 * domain without an entry starts from a default state.
 */
#include "app/helper/sites/memory_rate_store.h"

namespace siteshelper::helper::sites {

RateReply MemoryRateStore::check(const RateRequest& request) {
  Shard& shard = shard_of(request.domain);
  utils::MutexLock lock(shard.mutex);
  auto found = shard.states.find(request.domain);
  const RateState stored = found == shard.states.end() ? RateState{} : found->second;
  const RateState start = adopt_floor(stored, request.floor);
  const RateDecision decision = decide(request.limits, start, request.now);
  // A refusal writes nothing but an adopted floor.
  if (decision.allowed() || start != stored) {
    if (found == shard.states.end()) {
      shard.states.emplace(std::string(request.domain), decision.state);
    } else {
      found->second = decision.state;
    }
  }
  return {decision.refused_by, decision.state, request.now};
}

// Reports what a check would decide but returns the stored state, not the decision's, and stores
// nothing. The request's floor is not considered.
RateReply MemoryRateStore::peek(const RateRequest& request) {
  Shard& shard = shard_of(request.domain);
  utils::MutexLock lock(shard.mutex);
  auto found = shard.states.find(request.domain);
  const RateState stored = found == shard.states.end() ? RateState{} : found->second;
  return {decide(request.limits, stored, request.now).refused_by, stored, request.now};
}

}  // namespace siteshelper::helper::sites
