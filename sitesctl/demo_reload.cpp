// The part of sitesctl demo that replaces the catalogue under a running helper and reloads
// it: the limiter of a site keeps its state, an unchanged definition stays the object handed
// out, a changed one is new.
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "app/core/config.h"
#include "app/core/security.h"
#include "app/db/site_oper.h"
#include "app/helper/sites/site_definitions.h"
#include "app/helper/sites/sites_helper.h"
#include "app/utils/local_time.h"
#include "app/utils/pickle/pickle.h"
#include "app/utils/string_utils.h"
#include "commands.h"
#include "definitions.h"
#include "demo_shared.h"
#include "file_io.h"
#include "setup.h"

namespace sitesctl {
namespace {

namespace fs = std::filesystem;
using siteshelper::helper::sites::Indexer;
using siteshelper::helper::sites::SitesHelper;
using siteshelper::utils::Value;

// The first active site with a spacing rule: its second visit soon after is refused.
std::optional<siteshelper::db::Site> spaced_site() {
  for (const siteshelper::db::Site& site : siteshelper::db::SiteOper().list_active()) {
    if (site.limit_seconds.value_or(0) > 0) return site;
  }
  return std::nullopt;
}

std::string host_of(const siteshelper::utils::Dict& definition) {
  return siteshelper::utils::StringUtils::get_url_domain(
      siteshelper::helper::sites::domain_entry(definition));
}

// A scratch directory removed when it goes.
struct Scratch {
  fs::path dir = fs::temp_directory_path() / ("sitesctl-demo-reload-" + std::to_string(::getpid()));
  Scratch() { fs::create_directories(dir / "sites"); }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

}  // namespace

void show_reload(double start) {
  const std::optional<siteshelper::db::Site> site = spaced_site();
  if (!site) return;
  const std::string& key = site_definition_key();
  Value definitions = siteshelper::helper::sites::load_site_definitions(
      siteshelper::core::decrypt(read_input(definitions_path().string()), key));
  // A copy of the catalogue, so that replacing it leaves the user's file alone.
  const Scratch scratch;
  const fs::path file = scratch.dir / "sites" / "user.sites.bin";
  write_file_atomically(file, seal_definitions(definitions, key), Existing::kReplace);
  auto settings = std::make_shared<siteshelper::core::Settings>(*siteshelper::core::settings());
  settings->INNER_CONFIG_PATH = scratch.dir;
  settings->RATE_LIMIT_BACKEND = siteshelper::core::RateLimitBackend::memory;
  settings->SITE_DEFINITION_PUBKEY_FILE.clear();
  double now = start;
  siteshelper::helper::sites::SitesHelperOptions options;
  options.settings = settings;
  options.clock = [&now] { return now; };
  SitesHelper helper(options);

  std::cout << "\nA catalogue replaced under a running helper and reloaded:\n";
  const auto print_check = [&] {
    const auto [refused, message] = helper.check(site->domain);
    std::cout << siteshelper::utils::format_local_time(now) << "  " << site->domain << "  "
              << (refused ? "refused  " + message : std::string("allowed")) << '\n';
  };
  print_check();
  const std::vector<Indexer> before = helper.get_indexers();
  // The publisher changes one definition (the spaced site's) and renames the file in place.
  for (const auto& [id, entry] : definitions.as_dict()) {
    Value definition = entry;  // shares the dict
    if (host_of(*definition.dict_ptr()) == site->domain) {
      definition.as_dict().set(Value("revision"), Value(2));
    }
  }
  write_file_atomically(file, seal_definitions(definitions, key), Existing::kReplace);
  const bool reloaded = helper.reload();
  const auto condition = helper.catalogue_condition();
  std::cout << "reload(): " << (reloaded ? "swapped in" : "kept the old catalogue") << ", "
            << condition.definitions << " definitions, reloads " << condition.reloads << '\n';
  std::size_t kept = 0;
  for (const Indexer& indexer : before) kept += helper.get_indexer(host_of(*indexer)) == indexer;
  std::cout << "definitions handed out before: " << before.size()
            << ", the same objects after: " << kept << " (the changed one is new)\n";
  now += 1;
  std::cout << "the limiter of " << site->domain << " kept its state across the reload:\n";
  print_check();
}

}  // namespace sitesctl
