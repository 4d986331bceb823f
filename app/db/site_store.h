// What the sites helper needs of a site store: the active site records, and one record by
// domain. The built-in SQLite SiteOper implements it; a host with a store of its own hands an
// implementation to the helper (app/helper/sites/sites_helper.h, SitesHelperOptions).
//
// Both calls may come from any thread; an implementation used by several threads serialises
// them itself. Errors leave as exceptions and reach the helper's caller unchanged.
#ifndef SITESHELPER_DB_SITE_STORE_H_
#define SITESHELPER_DB_SITE_STORE_H_

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "app/db/models/site.h"
#include "app/utils/export.h"

namespace siteshelper::db {

class SITESHELPER_EXPORT SiteStore {
 public:
  virtual ~SiteStore() = default;

  // The active records, in the host's order.
  virtual std::vector<Site> list_active() const = 0;
  // The same records, shared rather than copied: a store that keeps its last listing hands
  // that out. By default a copy of list_active().
  virtual std::shared_ptr<const std::vector<Site>> shared_active() const {
    return std::make_shared<const std::vector<Site>>(list_active());
  }
  // The record whose domain equals `domain` byte for byte, if any.
  virtual std::optional<Site> get_by_domain(std::string_view domain) const = 0;
};

}  // namespace siteshelper::db

#endif  // SITESHELPER_DB_SITE_STORE_H_
