// Site records for tests.
#ifndef TESTS_SUPPORT_SITES_H_
#define TESTS_SUPPORT_SITES_H_

#include <cstdint>
#include <optional>
#include <string>

#include "app/db/models/site.h"

namespace sites_test {

// An unstored record named after its domain.
siteshelper::db::Site make_site(std::string domain, std::int64_t priority = 1, bool active = true);

// As make_site(), with the three access-rate limits set as given (unset: no such rule).
siteshelper::db::Site limited_site(std::string domain, std::optional<std::int64_t> interval,
                                   std::optional<std::int64_t> count,
                                   std::optional<std::int64_t> seconds);

}  // namespace sites_test

#endif  // TESTS_SUPPORT_SITES_H_
