// The limiters of one helper (internal): one per site, the state store they share, the guard
// around it, the failure policy (RATE_LIMIT_ON_ERROR) and whose clock the store judges by.
// The facade asks it; it answers for the in-process limiters and every store alike.
#ifndef SITESHELPER_HELPER_SITES_RATE_SITE_LIMITERS_H_
#define SITESHELPER_HELPER_SITES_RATE_SITE_LIMITERS_H_

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "app/core/config.h"
#include "app/db/models/site.h"
#include "app/helper/sites/domain_map.h"
#include "app/helper/sites/rate/rate_guard_internal.h"
#include "app/helper/sites/rate/rate_rules.h"
#include "app/helper/sites/rate/rate_store.h"
#include "app/helper/sites/rate/rate_store_condition.h"
#include "app/helper/sites/site_rate_limiter.h"
#include "app/helper/sites/status.h"
#include "app/utils/mutex.h"

namespace siteshelper::helper::sites {

class SiteLimiters {
 public:
  using Clock = SiteRateLimiter::Clock;

  // Limiters reading `clock`. With a `store`, their state lives there, a failure answers by
  // `on_error`, and the store judges by `clock_mode`; without one each keeps its own.
  SiteLimiters(Clock clock, std::shared_ptr<RateStateStore> store, core::RateLimitOnError on_error,
               core::RateLimitClock clock_mode);

  // One limiter per record; a later record with the same domain replaces the earlier
  // record's limiter. Called once, before the first check.
  void build(const std::vector<db::Site>& sites);
  // The limiters follow `sites` (a reload): a domain no record names loses its limiter, a
  // new one gets one, and a domain kept keeps its limiter and its state, with the record's
  // limits from the next check (a later record for a domain wins). Checks on other threads
  // go on meanwhile, each with the old registry or the new one whole. In
  // site_limiters_rebuild.cpp.
  void rebuild(const std::vector<db::Site>& sites);

  // How repeated pauses escalate (the RATE_LIMIT_PAUSE_* settings); before the first check.
  void set_escalation(const PauseEscalation& escalation) { escalation_ = escalation; }
  // A reading of the limiters' clock.
  double now() const { return clock_(); }

  // As SitesHelper::check(), status(), check_with_status(), penalize() and reset() say.
  Status check(std::optional<std::string_view> domain);
  Status check(std::optional<std::string_view> domain, const Visit& visit);
  std::optional<RateStatus> status(std::optional<std::string_view> domain, const Visit& visit = {});
  std::optional<RateCheckResult> check_with_status(std::optional<std::string_view> domain,
                                                   const Visit& visit = {});
  std::optional<PenaltyResult> penalize(std::string_view domain, double until,
                                        std::string_view reason);
  bool reset(std::string_view domain);
  RateStoreCondition condition() const;

 private:
  // A limiter and the lock that keeps its checks apart, on its own cache line so that
  // checks of different domains do not contend.
  struct alignas(64) LimiterSlot {
    explicit LimiterSlot(SiteRateLimiter l) : limiter(std::move(l)) {}
    utils::Mutex mutex;
    SiteRateLimiter limiter SITES_GUARDED_BY(mutex);
    // With a shared store: the limiter allowed visits on its own that the store has not seen.
    bool unsynced SITES_GUARDED_BY(mutex) = false;
  };

  LimiterSlot* find_slot(std::optional<std::string_view> domain);
  // One call to the shared store under the slot's lock; answers by RATE_LIMIT_ON_ERROR when
  // the store cannot.
  RateCheckResult shared_call(LimiterSlot& slot, std::string_view domain, bool record,
                              const Visit& visit) SITES_EXCLUDES(slot.mutex);
  RateCheckResult fallback(LimiterSlot& slot, double now, bool record, const Visit& visit)
      SITES_REQUIRES(slot.mutex);

  using Registry = DomainMap<std::shared_ptr<LimiterSlot>>;
  // The rolling windows of a record's limits; null for none. Throws InvalidArgument naming
  // the site when its windows are refused.
  static std::shared_ptr<const RateRules> rules_of(const db::Site& site);
  // A new limiter with every limit of `site`.
  static SiteRateLimiter limiter_for(const db::Site& site, const Clock& clock);
  // Gives `slot` the record's limits, its state kept.
  static void follow(LimiterSlot& slot, const db::Site& site, const Clock& clock)
      SITES_EXCLUDES(slot.mutex);
  const Registry& registry() const noexcept { return *registry_.load(std::memory_order_acquire); }

  Clock clock_;
  core::RateLimitClock clock_mode_ = core::RateLimitClock::server;
  // What build() makes; the registry checks read until a rebuild() publishes another.
  Registry limiters_;
  std::atomic<const Registry*> registry_{&limiters_};
  // The registries rebuild() published, kept while the limiters live: a check may still be
  // reading an earlier one (a new one is made only when the set of domains changes).
  utils::Mutex rebuild_mutex_;
  std::vector<std::unique_ptr<const Registry>> rebuilt_ SITES_GUARDED_BY(rebuild_mutex_);
  // Null: the limiters keep their own state.
  std::shared_ptr<RateStateStore> state_store_;
  std::unique_ptr<RateGuard> guard_;
  PauseEscalation escalation_;
};

}  // namespace siteshelper::helper::sites

#endif  // SITESHELPER_HELPER_SITES_RATE_SITE_LIMITERS_H_
