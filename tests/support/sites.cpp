/*
 * Builds site records for tests and serves them from memory through two stores, one fixed and one
 * whose records can be swapped under a lock.
 */
#include "tests/support/sites.h"

#include <utility>

namespace sites_test {

siteshelper::db::Site make_site(std::string domain, std::int64_t priority, bool active) {
  siteshelper::db::Site site;
  // Copied before the move below empties domain.
  site.name = domain;
  site.domain = std::move(domain);
  site.priority = priority;
  site.is_active = active;
  return site;
}

siteshelper::db::Site limited_site(std::string domain, std::optional<std::int64_t> interval,
                                   std::optional<std::int64_t> count,
                                   std::optional<std::int64_t> seconds) {
  siteshelper::db::Site site = make_site(std::move(domain));
  site.limit_interval = interval;
  site.limit_count = count;
  site.limit_seconds = seconds;
  return site;
}

std::optional<siteshelper::db::Site> ListedSites::get_by_domain(std::string_view domain) const {
  // An exact, case-sensitive match; of duplicates the first wins.
  for (const siteshelper::db::Site& site : sites_) {
    if (site.domain == domain) return site;
  }
  return std::nullopt;
}

void ChangingSites::replace(std::vector<siteshelper::db::Site> sites) {
  const siteshelper::utils::MutexLock lock(mutex_);
  // The old records leave in the parameter, so they are destroyed after the lock is released.
  sites_.swap(sites);
}

// Returns a copy, made under the lock, of every record, whether or not is_active is set.
std::vector<siteshelper::db::Site> ChangingSites::list_active() const {
  const siteshelper::utils::MutexLock lock(mutex_);
  return sites_;
}

std::optional<siteshelper::db::Site> ChangingSites::get_by_domain(std::string_view domain) const {
  const siteshelper::utils::MutexLock lock(mutex_);
  for (const siteshelper::db::Site& site : sites_) {
    if (site.domain == domain) return site;
  }
  return std::nullopt;
}

}  // namespace sites_test
