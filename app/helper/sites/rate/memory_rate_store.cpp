#include "app/helper/sites/rate/memory_rate_store.h"

#include <new>

namespace siteshelper::helper::sites {

MemoryRateStore::States& MemoryRateStore::states_of(Shard& shard, utils::MutexLock& lock) {
  // After a fork() that caught another thread changing the shard, its map may be half-changed:
  // it is left as it is, and the child starts those domains afresh, as a new process would.
  if (lock.held_at_fork()) new (&shard.states) States();
  return shard.states;
}

RateReply MemoryRateStore::check(const RateRequest& request) {
  Shard& shard = shard_of(request.domain);
  utils::MutexLock lock(shard.mutex);
  States& states = states_of(shard, lock);
  auto found = states.find(request.domain);
  const RateState stored = found == states.end() ? RateState{} : found->second;
  const RateState start = merge_floor(request.limits, stored, request.floor);
  const RateDecision decision = decide(request.limits, start, request.now);
  // A refusal writes nothing but a merged floor.
  if (decision.allowed() || start != stored) {
    if (found == states.end()) {
      states.emplace(std::string(request.domain), decision.state);
    } else {
      found->second = decision.state;
    }
  }
  return {decision.refused_by, decision.state, request.now};
}

RateReply MemoryRateStore::peek(const RateRequest& request) {
  Shard& shard = shard_of(request.domain);
  utils::MutexLock lock(shard.mutex);
  const States& states = states_of(shard, lock);
  auto found = states.find(request.domain);
  const RateState stored = found == states.end() ? RateState{} : found->second;
  return {decide(request.limits, stored, request.now).refused_by, stored, request.now};
}

}  // namespace siteshelper::helper::sites
