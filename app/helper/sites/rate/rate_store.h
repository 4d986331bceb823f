// Where the limiters' state lives: the interface of the shared state stores.
//
// By default every SiteRateLimiter keeps its state in its own process, so N processes give a
// site N times its limits and a restart starts a fresh run. A state store keeps the state of
// every domain's limiter somewhere several processes (sqlite: one machine; redis: several)
// see, and answers each check atomically: read the domain's state, decide() (rate_rules.h),
// record an allowed visit, all as one step that no other check of the domain interleaves.
//
// The limits travel with every call, so processes built before a user changed a site's limits
// keep working; each call applies its own caller's limits to the shared state.
//
// Implementations: memory_rate_store.h (in this process), sqlite_rate_store.h, and the Redis
// store, made through rate_store_factory.h. All are safe to call from many threads.
#ifndef SITESHELPER_HELPER_SITES_RATE_RATE_STORE_H_
#define SITESHELPER_HELPER_SITES_RATE_RATE_STORE_H_

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "app/core/config.h"
#include "app/helper/sites/rate/rate_rules.h"
#include "app/utils/error.h"
#include "app/utils/export.h"

namespace siteshelper::helper::sites {

// The store cannot answer now (unreachable, timed out, busy beyond its deadline, refusing
// writes). Messages name the store and the failure, never a password. The sites helper turns
// these into its failure policy; a host that chose "raise" receives one.
class SITESHELPER_EXPORT RateStoreUnavailable : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

struct RateRequest {
  // The site's domain, exactly as its site record holds it; binary-safe.
  std::string_view domain;
  RateLimits limits;
  // Whose clock a check reads (RATE_LIMIT_CLOCK). server: the store's own clock where it has
  // one (Redis TIME), so that every machine judges by one clock; stores on one machine use the
  // caller's reading anyway. client: always the caller's reading (tests, the simulator,
  // servers without TIME).
  core::RateLimitClock clock = core::RateLimitClock::server;
  // The caller's clock reading (wall-clock epoch seconds); used unless the store has its own
  // clock and `clock` is server.
  double now = 0;
  // Visits this process allowed on its own while the store was unreachable: its limiter's
  // state after them. Before deciding, the store merges it into the stored state
  // (merge_floor()), so those visits still count for the spacing rule and the run, whichever
  // clock stamped either side. A merge that changes the stored state is written even when the
  // check itself is refused; otherwise a refusal writes nothing.
  std::optional<RateState> floor;
  // The clock `now` was read from, for a store that decides under a lock of its own (the SQLite
  // store): it reads the clock again once it holds that lock, so that a reading taken before a
  // long wait for the lock is never recorded after a later visit. Null: `now` is the reading.
  const std::function<double()>* read_now = nullptr;
  // The kind and cost of the visit; check(domain) is {"search", 1}.
  Visit visit{};
  // With `floor`: the pause and windows' log this process kept meanwhile (merge_history()).
  const RateHistory* floor_history = nullptr;
};

// A report of the site's answer: leave it alone until `until` (wall-clock epoch seconds).
struct PenaltyRequest {
  std::string_view domain;
  core::RateLimitClock clock = core::RateLimitClock::server;
  double now = 0;
  double until = 0;
  std::string_view reason;
  PauseEscalation escalation;
  const std::function<double()>* read_now = nullptr;
};

struct RateReply {
  // check(): none when the visit was allowed and recorded. peek(): what a check would answer.
  RateRule refused_by = RateRule::none;
  // check(): the stored state after the call (unchanged when refused). peek(): as stored.
  RateState state;
  // The clock reading the store judged by.
  double now = 0;
  // The pause and the windows' log, as the state (after the call, or as stored).
  RateHistory history{};
  // A window refused: which, and the visit whose leaving frees it (VisitDecision).
  std::size_t window = 0;
  double frees_visit = 0;

  bool allowed() const noexcept { return refused_by == RateRule::none; }
  VisitDecision decision() const { return {refused_by, state, window, frees_visit}; }
};

// The state a store decides from: the stored one with the request's floor merged in. The last
// visit is the later of the two, and the count the larger of the two, since both may count
// the same visits (the floor starts from a state the store gave) and neither may be lost:
// unless one side's run was over before the other's last visit (more than limit_interval
// before it, as decide() ends a run), in which case the later side's count stands alone.
// The order of the two last visits decides nothing else, so a floor stamped by this process's
// clock merges the same into a state stamped by the server's, and merging one floor twice
// (a check sent again after its reply was lost) changes nothing more. Every store applies it
// the same way.
inline RateState merge_floor(const RateLimits& limits, const RateState& stored,
                             const std::optional<RateState>& floor) {
  if (!floor) return stored;
  const bool floor_later = floor->last_visit_time > stored.last_visit_time;
  const RateState& later = floor_later ? *floor : stored;
  const RateState& earlier = floor_later ? stored : *floor;
  RateState merged = later;
  if (limits.count_rule_on() &&
      !rules_detail::greater_than(later.last_visit_time - earlier.last_visit_time,
                                  limits.limit_interval)) {
    merged.count = std::max(later.count, earlier.count);
  }
  return merged;
}

// The reply of a decision at `now` with the history after it.
inline RateReply reply_of(const VisitDecision& d, double now, RateHistory history) {
  RateReply reply;
  reply.refused_by = d.refused_by;
  reply.state = d.state;
  reply.now = now;
  reply.history = std::move(history);
  reply.window = d.window;
  reply.frees_visit = d.frees_visit;
  return reply;
}

// The history a store decides from: the stored one with the floor's merged in. The later of
// the two pauses (with the larger event count), and every logged visit of either, once.
inline RateHistory merge_history(const RateHistory& stored, const RateHistory* floor) {
  if (floor == nullptr || floor->empty() || *floor == stored) return stored;
  RateHistory merged = stored;
  if (floor->pause.until > merged.pause.until) merged.pause = floor->pause;
  merged.pause.events = std::max(stored.pause.events, floor->pause.events);
  for (const LoggedVisit& v : floor->visits) {
    if (std::find(merged.visits.begin(), merged.visits.end(), v) == merged.visits.end()) {
      merged.visits.push_back(v);
    }
  }
  std::stable_sort(merged.visits.begin(), merged.visits.end(),
                   [](const LoggedVisit& a, const LoggedVisit& b) { return a.time < b.time; });
  return merged;
}

// Counters a store keeps of its own connection; the sites helper adds its own (rate_guard.h).
struct RateStoreCounters {
  std::uint64_t reconnects = 0;      // connections or handles opened again after a failure or fork
  std::uint64_t script_reloads = 0;  // Redis: NOSCRIPT answered by sending the script again
};

// The check with the status after it, from one atomic call.
struct RateCheckResult {
  Status status;
  RateStatus after;
};

class SITESHELPER_EXPORT RateStateStore {
 public:
  virtual ~RateStateStore() = default;

  // Atomically decides a check of request.domain and records it when allowed. Throws
  // RateStoreUnavailable when the store cannot answer; then nothing was recorded, or (a reply
  // lost on the way back) the visit was recorded and the caller treats it as not allowed.
  virtual RateReply check(const RateRequest& request) = 0;
  // The domain's state and what a check would answer now; records nothing. Ignores `floor`.
  virtual RateReply peek(const RateRequest& request) = 0;

  // "memory", "sqlite", "redis".
  virtual std::string_view backend() const noexcept = 0;
  // Whether the counts outlive this process and are seen by other processes.
  virtual bool shared() const noexcept = 0;
  virtual RateStoreCounters counters() const { return {}; }

  // Atomically records the site's request to be left alone (apply_penalty()) with the rest
  // of the domain's state. Throws RateStoreUnavailable as check() does; a store that keeps no
  // pauses throws it too.
  virtual PenaltyResult penalize(const PenaltyRequest& request) {
    static_cast<void>(request);
    throw RateStoreUnavailable("the " + std::string(backend()) +
                               " rate limit store keeps no pauses");
  }
  // Forgets the domain's pause, counts and last visit. Throws RateStoreUnavailable.
  virtual void reset(std::string_view domain) {
    static_cast<void>(domain);
    throw RateStoreUnavailable("the " + std::string(backend()) +
                               " rate limit store cannot reset a site");
  }

  // What a check of the domain would answer now, without recording a visit.
  RateStatus status(const RateRequest& request) {
    const RateReply reply = peek(request);
    return rate_status(request.limits, reply.state, reply.history, reply.now, request.visit);
  }
  // check() with its answer worded and the status just after it.
  RateCheckResult check_with_status(const RateRequest& request) {
    const RateReply reply = check(request);
    return {visit_status(reply.decision(), request.limits, reply.history),
            rate_status(request.limits, reply.state, reply.history, reply.now, request.visit)};
  }
};

}  // namespace siteshelper::helper::sites

#endif  // SITESHELPER_HELPER_SITES_RATE_RATE_STORE_H_
