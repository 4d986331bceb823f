// The sites helper's guard around a shared state store (internal): a circuit breaker, so
// that an outage costs one failed call per back-off instead of a timeout per check, and the
// counters of RateStoreCondition.
//
// After a failure the store is left alone for a back-off that starts at kFirstBackoff and
// doubles up to kMaxBackoff; the first call after it is the one probe (other callers keep
// answering by the policy meanwhile), and a success closes the breaker again. Thread-safe.
#ifndef SITESHELPER_HELPER_SITES_RATE_RATE_GUARD_INTERNAL_H_
#define SITESHELPER_HELPER_SITES_RATE_RATE_GUARD_INTERNAL_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/core/config.h"
#include "app/helper/sites/rate/rate_store.h"
#include "app/helper/sites/rate/rate_store_condition.h"
#include "app/utils/mutex.h"

namespace siteshelper::helper::sites {

class RateGuard {
 public:
  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::milliseconds kFirstBackoff{100};
  static constexpr std::chrono::milliseconds kMaxBackoff{5000};

  RateGuard(std::shared_ptr<RateStateStore> store, core::RateLimitOnError policy,
            SteadyClock steady = {});

  core::RateLimitOnError policy() const noexcept { return policy_; }
  RateStateStore& store() const noexcept { return *store_; }

  // Runs `call` against the store unless the breaker is open. None when the call was skipped
  // or failed with RateStoreUnavailable: the caller then answers by the policy (and counts a
  // fallback with fell_back()).
  std::optional<RateReply> attempt(const std::function<RateReply()>& call);
  void fell_back() noexcept { fallbacks_.fetch_add(1, std::memory_order_relaxed); }
  // Why the store is not used now, for RateStoreUnavailable under the "raise" policy.
  std::string unavailable_message() const;

  RateStoreCondition condition() const;

 private:
  std::chrono::steady_clock::time_point now() const;
  void failed(const std::string& why);
  void succeeded();
  void mend_after_fork(utils::MutexLock& lock) const SITES_REQUIRES(mutex_);

  std::shared_ptr<RateStateStore> store_;
  core::RateLimitOnError policy_;
  SteadyClock steady_;
  // Nanoseconds on the steady clock until which calls are skipped; 0: breaker closed.
  std::atomic<std::int64_t> open_until_{0};
  std::atomic<std::uint64_t> checks_{0};
  std::atomic<std::uint64_t> failures_{0};
  std::atomic<std::uint64_t> fallbacks_{0};
  mutable utils::Mutex mutex_;
  std::chrono::milliseconds backoff_ SITES_GUARDED_BY(mutex_){0};
  mutable std::string last_error_ SITES_GUARDED_BY(mutex_);
};

}  // namespace siteshelper::helper::sites

#endif  // SITESHELPER_HELPER_SITES_RATE_RATE_GUARD_INTERNAL_H_
