/*
 * Wraps calls to a rate store so that an unavailable one is not asked again until a back-off has
 * passed. open_until_ carries the state between threads: 0 while the store is taken to be working,
 * else the steady-clock time before which attempts return nothing at once. A failure sets it and
 * lengthens the back-off, and a success clears both. The mutex guards the back-off length and the
 * last error, while the counters are atomics of their own.
 */
#include "app/helper/sites/rate/rate_guard_internal.h"

#include <algorithm>
#include <new>
#include <utility>

namespace siteshelper::helper::sites {

RateGuard::RateGuard(std::shared_ptr<RateStateStore> store, core::RateLimitOnError policy,
                     SteadyClock steady)
    : store_(std::move(store)), policy_(policy), steady_(std::move(steady)) {}

std::chrono::steady_clock::time_point RateGuard::now() const {
  return steady_ ? steady_() : std::chrono::steady_clock::now();
}

std::optional<RateReply> RateGuard::attempt(const std::function<RateReply()>& call) {
  std::int64_t until = open_until_.load(std::memory_order_acquire);
  if (until != 0) {
    const std::int64_t at = now().time_since_epoch().count();
    if (at < until) return std::nullopt;
    // The back-off is over: one caller probes the store, the others keep answering by the
    // policy until the probe has settled, so that a store still down costs one timeout.
    const std::int64_t probing = at + std::chrono::nanoseconds(kMaxBackoff).count();
    if (!open_until_.compare_exchange_strong(until, probing, std::memory_order_acq_rel)) {
      return std::nullopt;
    }
  }
  try {
    RateReply reply = call();
    checks_.fetch_add(1, std::memory_order_relaxed);
    // succeeded() takes the mutex, so it is called only when there is a back-off to clear;
    // ordinary successful checks take no lock here.
    if (open_until_.load(std::memory_order_acquire) != 0) succeeded();
    return reply;
  } catch (const RateStoreUnavailable& e) {
    failed(e.what());
    return std::nullopt;
  }
}

// Must run right after locking, before last_error_ is touched. The new string is built over the
// old one without destroying it, since a destructor could trip on half-written contents.
void RateGuard::mend_after_fork(utils::MutexLock& lock) const {
  // The last error may be half-written: it is left as it is, and forgotten.
  if (lock.held_at_fork()) new (&last_error_) std::string();
}

void RateGuard::failed(const std::string& why) {
  failures_.fetch_add(1, std::memory_order_relaxed);
  utils::MutexLock lock(mutex_);
  mend_after_fork(lock);
  // Doubles with each failure in a row up to the cap: kFirstBackoff, then twice and four times
  // that, never above kMaxBackoff.
  backoff_ = backoff_.count() == 0 ? kFirstBackoff : std::min(backoff_ * 2, kMaxBackoff);
  last_error_ = why;
  const auto until = now() + backoff_;
  open_until_.store(until.time_since_epoch().count(), std::memory_order_release);
}

void RateGuard::succeeded() {
  utils::MutexLock lock(mutex_);
  mend_after_fork(lock);
  // last_error_ is kept, so condition() can still report the latest failure once the store is
  // available again.
  backoff_ = std::chrono::milliseconds(0);
  open_until_.store(0, std::memory_order_release);
}

std::string RateGuard::unavailable_message() const {
  utils::MutexLock lock(mutex_);
  mend_after_fork(lock);
  return std::string("the ") + std::string(store_->backend()) + " rate limit store is unavailable" +
         (last_error_.empty() ? "" : ": " + last_error_);
}

RateStoreCondition RateGuard::condition() const {
  RateStoreCondition c;
  c.backend = std::string(store_->backend());
  c.shared = store_->shared();
  // Stays false after the back-off has run out, until a call succeeds.
  c.available = open_until_.load(std::memory_order_acquire) == 0;
  {
    utils::MutexLock lock(mutex_);
    mend_after_fork(lock);
    c.last_error = last_error_;
  }
  c.checks = checks_.load(std::memory_order_relaxed);
  c.failures = failures_.load(std::memory_order_relaxed);
  c.fallbacks = fallbacks_.load(std::memory_order_relaxed);
  const RateStoreCounters counters = store_->counters();
  c.reconnects = counters.reconnects;
  c.script_reloads = counters.script_reloads;
  return c;
}

}  // namespace siteshelper::helper::sites
