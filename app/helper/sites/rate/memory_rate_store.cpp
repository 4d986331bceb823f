#include "app/helper/sites/rate/memory_rate_store.h"

#include <new>
#include <utility>

namespace siteshelper::helper::sites {

MemoryRateStore::States& MemoryRateStore::states_of(Shard& shard, utils::MutexLock& lock) {
  // After a fork() that caught another thread changing the shard, its map may be half-changed:
  // it is left as it is, and the child starts those domains afresh, as a new process would.
  if (lock.held_at_fork()) new (&shard.states) States();
  return shard.states;
}

namespace {

// Whether a check needs more than decide(): windows, a cost, a pause or a log to keep.
bool extended_check(const RateRequest& request, const RateHistory* stored) {
  return request.limits.has_windows() || request.visit.cost != 1 ||
         (stored != nullptr && !stored->empty()) ||
         (request.floor_history != nullptr && !request.floor_history->empty());
}

}  // namespace

RateReply MemoryRateStore::check(const RateRequest& request) {
  Shard& shard = shard_of(request.domain);
  utils::MutexLock lock(shard.mutex);
  States& states = states_of(shard, lock);
  auto found = states.find(request.domain);
  const Entry* entry = found == states.end() ? nullptr : &found->second;
  const RateState stored = entry == nullptr ? RateState{} : entry->state;
  const RateState start = merge_floor(request.limits, stored, request.floor);
  if (!extended_check(request, entry == nullptr ? nullptr : &entry->history)) {
    const RateDecision decision = decide(request.limits, start, request.now);
    // A refusal writes nothing but a merged floor.
    if (decision.allowed() || start != stored) {
      if (found == states.end()) {
        states[std::string(request.domain)].state = decision.state;
      } else {
        found->second.state = decision.state;
      }
    }
    return {decision.refused_by, decision.state, request.now};
  }
  if (request.floor_history == nullptr || request.floor_history->empty()) {
    // Decided on the stored log itself: a refusal leaves it as it was, an allowed check is
    // what is to be stored, and the reply gets the one copy.
    RateHistory fresh;
    RateHistory& history = found == states.end() ? fresh : found->second.history;
    const VisitDecision d =
        decide_visit(request.limits, start, history, request.now, request.visit);
    if (found != states.end()) {
      found->second.state = d.state;  // unchanged unless allowed or merged
    } else if (d.allowed() || start != stored) {
      Entry& added = states[std::string(request.domain)];
      added.state = d.state;
      added.history = std::move(fresh);
      return reply_of(d, request.now, added.history);
    }
    return reply_of(d, request.now, history);
  }
  // Filled field by field: GCC 12 warns of a string left uninitialized in `c ? T{} : x`.
  RateHistory stored_history;
  if (entry != nullptr) stored_history = entry->history;
  RateHistory history = merge_history(stored_history, request.floor_history);
  const VisitDecision d = decide_visit(request.limits, start, history, request.now, request.visit);
  if (d.allowed() || start != stored || history != stored_history) {
    Entry& stored_entry = states[std::string(request.domain)];
    stored_entry.state = d.state;
    stored_entry.history = history;
  }
  return reply_of(d, request.now, std::move(history));
}

RateReply MemoryRateStore::peek(const RateRequest& request) {
  Shard& shard = shard_of(request.domain);
  utils::MutexLock lock(shard.mutex);
  const States& states = states_of(shard, lock);
  auto found = states.find(request.domain);
  Entry entry;
  if (found != states.end()) entry = found->second;
  RateHistory scratch = entry.history;
  VisitDecision d = decide_visit(request.limits, entry.state, scratch, request.now, request.visit);
  d.state = entry.state;
  return reply_of(d, request.now, std::move(entry.history));
}

PenaltyResult MemoryRateStore::penalize(const PenaltyRequest& request) {
  Shard& shard = shard_of(request.domain);
  utils::MutexLock lock(shard.mutex);
  States& states = states_of(shard, lock);
  Entry& entry = states[std::string(request.domain)];
  return apply_penalty(entry.history, request.now, request.until, request.reason,
                       request.escalation);
}

void MemoryRateStore::reset(std::string_view domain) {
  Shard& shard = shard_of(domain);
  utils::MutexLock lock(shard.mutex);
  States& states = states_of(shard, lock);
  if (auto found = states.find(domain); found != states.end()) states.erase(found);
}

}  // namespace siteshelper::helper::sites
