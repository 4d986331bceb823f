// A minimal host: gets the sites helper, lists the indexers it hands out, and asks whether
// one domain may be visited now.
//
//   sites_host [DOMAIN]
//
// The helper reads the host settings (see docs/sitesctl.md);
// `sitesctl init --samples` on a fresh account sets up the sample configuration that this
// program then finds.
#include <exception>
#include <iostream>
#include <string>

// Installed headers are included under the package's own root, never as "app/...".
#include <siteshelper/helper/sites/sites_helper.h>
#include <siteshelper/utils/value/value.h>
#include <siteshelper/version.h>

namespace {

using siteshelper::helper::sites::SitesHelper;
using siteshelper::utils::Value;

std::string text_entry(const siteshelper::utils::Dict& indexer, const char* key) {
  const Value* value = indexer.find(std::string_view(key));
  if (value == nullptr || value->is_none()) return "-";
  if (const std::string* text = value->str_ptr()) return *text;
  return value->repr();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::cout << "siteshelper " << SITESHELPER_VERSION << '\n';
    SitesHelper& sites = SitesHelper::instance();

    const auto indexers = sites.get_indexers();
    std::cout << indexers.size() << " indexers\n";
    for (const auto& indexer : indexers) {
      std::cout << "  " << text_entry(*indexer, "domain") << "  " << text_entry(*indexer, "name")
                << '\n';
    }

    const std::string domain = argc > 1 ? argv[1] : "books.example.org";
    const auto [refused, message] = sites.check(domain);
    std::cout << "check " << domain << ": " << (refused ? "refused" : "allowed");
    if (!message.empty()) std::cout << " (" << message << ')';
    std::cout << '\n';
  } catch (const std::exception& e) {
    std::cerr << "sites_host: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
