// A minimal host: gets the sites helper, lists the indexers it hands out as records of its
// own, and asks whether one domain may be visited now.
//
//   sites_host [DOMAIN]
//
// The helper reads the host settings (see docs/sitesctl.md);
// `sitesctl init --samples` on a fresh account sets up the sample configuration that this
// program then finds.
//
// The host has an app/ tree of its own, with its own app::Error and app::db::Site: the
// library's names (namespace siteshelper, <siteshelper/...>, SITESHELPER_* guards) stay out
// of their way.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

// Installed headers are included under the package's own root, never as "app/...".
#include <siteshelper/db/models/site.h>
#include <siteshelper/helper/sites/sites_helper.h>
#include <siteshelper/utils/error.h>
#include <siteshelper/utils/value/value.h>
#include <siteshelper/version.h>

#include "app/db/site.h"
#include "app/error.h"

namespace {

using siteshelper::helper::sites::SitesHelper;
using siteshelper::utils::Value;

std::string text_entry(const siteshelper::utils::Dict& indexer, const char* key) {
  const Value* value = indexer.find(key);
  if (value == nullptr || value->is_none()) return "-";
  if (const std::string* text = value->str_ptr()) return *text;
  return value->repr();
}

// The host's record of a handed-out definition; the key comes from the library's record.
app::db::Site host_site(const siteshelper::utils::Dict& indexer) {
  const Value& domain_key = siteshelper::db::Site::domain_field_name();
  const Value* domain = indexer.find(domain_key);
  if (domain == nullptr || !domain->is_str()) throw app::Error("a definition without a domain");
  return app::db::Site{domain->as_str(), text_entry(indexer, "name")};
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::cout << "siteshelper " << SITESHELPER_VERSION << '\n';
    SitesHelper& sites = SitesHelper::instance();

    std::vector<app::db::Site> records;
    for (const auto& indexer : sites.get_indexers()) records.push_back(host_site(*indexer));
    std::cout << records.size() << " indexers\n";
    for (const app::db::Site& site : records) {
      std::cout << "  " << site.domain << "  " << site.name << '\n';
    }

    const std::string domain = argc > 1 ? argv[1] : "books.example.org";
    const auto [refused, message] = sites.check(domain);
    std::cout << "check " << domain << ": " << (refused ? "refused" : "allowed");
    if (!message.empty()) std::cout << " (" << message << ')';
    std::cout << '\n';
  } catch (const app::Error& e) {
    std::cerr << "sites_host: " << e.what() << '\n';
    return 1;
  } catch (const siteshelper::Error& e) {
    // Every error of the library but a file it cannot read (std::filesystem::filesystem_error).
    std::cerr << "sites_host: siteshelper: " << e.what() << '\n';
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "sites_host: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
