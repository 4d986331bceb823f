// Site records for tests.
#ifndef TESTS_SUPPORT_SITES_H_
#define TESTS_SUPPORT_SITES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/db/models/site.h"
#include "app/db/site_store.h"
#include "app/utils/mutex.h"

namespace sites_test {

// An unstored record named after its domain.
siteshelper::db::Site make_site(std::string domain, std::int64_t priority = 1, bool active = true);

// As make_site(), with the three access-rate limits set as given (unset: no such rule).
siteshelper::db::Site limited_site(std::string domain, std::optional<std::int64_t> interval,
                                   std::optional<std::int64_t> count,
                                   std::optional<std::int64_t> seconds);

// A host's own site store: the given records, in memory. Safe from many threads (it never
// changes).
class ListedSites : public siteshelper::db::SiteStore {
 public:
  explicit ListedSites(std::vector<siteshelper::db::Site> sites) : sites_(std::move(sites)) {}
  std::vector<siteshelper::db::Site> list_active() const override { return sites_; }
  std::optional<siteshelper::db::Site> get_by_domain(std::string_view domain) const override;

 private:
  std::vector<siteshelper::db::Site> sites_;
};

// As ListedSites, whose records a test replaces while helpers read them (a host's store
// between two reloads). Safe from many threads, and in a child forked while another thread
// read it (its lock is a utils::Mutex).
class ChangingSites : public siteshelper::db::SiteStore {
 public:
  explicit ChangingSites(std::vector<siteshelper::db::Site> sites) : sites_(std::move(sites)) {}
  void replace(std::vector<siteshelper::db::Site> sites);
  std::vector<siteshelper::db::Site> list_active() const override;
  std::optional<siteshelper::db::Site> get_by_domain(std::string_view domain) const override;

 private:
  mutable siteshelper::utils::Mutex mutex_;
  std::vector<siteshelper::db::Site> sites_ SITES_GUARDED_BY(mutex_);
};

}  // namespace sites_test

#endif  // TESTS_SUPPORT_SITES_H_
