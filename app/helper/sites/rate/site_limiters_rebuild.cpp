// The limiters following the site records when the helper reloads.
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "app/helper/sites/rate/site_limiters.h"

namespace siteshelper::helper::sites {

void SiteLimiters::follow(LimiterSlot& slot, const db::Site& site, const Clock& clock) {
  SiteRateLimiter next = limiter_for(site, clock);
  utils::MutexLock lock(slot.mutex);
  // Equal limits compare their windows by content.
  if (slot.limiter.limits() == next.limits()) return;
  // The visits, the run and a pause carry over: only the limits they are judged by change.
  next.restore(slot.limiter.state(), slot.limiter.history());
  slot.limiter = std::move(next);
}

void SiteLimiters::rebuild(const std::vector<db::Site>& sites) {
  utils::MutexLock lock(rebuild_mutex_);
  // After a fork() that caught another rebuild: the list may be half-grown; left as it is
  // (the registries in it stay readable), and started afresh.
  if (lock.held_at_fork()) new (&rebuilt_) std::vector<std::unique_ptr<const Registry>>();
  const Registry& before = registry();
  auto next = std::make_unique<Registry>();
  bool same_domains = true;
  for (const db::Site& site : sites) {
    std::shared_ptr<LimiterSlot> slot;
    if (const std::shared_ptr<LimiterSlot>* listed = next->find(site.domain)) {
      slot = *listed;  // a later record for the domain: its limits win
    } else if (const std::shared_ptr<LimiterSlot>* kept = before.find(site.domain)) {
      slot = *kept;
    } else {
      slot = std::make_shared<LimiterSlot>(limiter_for(site, clock_));
      same_domains = false;
    }
    follow(*slot, site, clock_);
    next->insert_or_assign(site.domain, std::move(slot));
  }
  if (same_domains && next->size() == before.size()) return;  // every limiter is in place
  registry_.store(next.get(), std::memory_order_release);
  rebuilt_.push_back(std::move(next));
}

}  // namespace siteshelper::helper::sites
