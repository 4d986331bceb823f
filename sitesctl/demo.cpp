// sitesctl demo: the main job in one command. It shows the indexers the sites helper hands
// out, then runs a few rounds of rate checks on every site record, on a simulated clock so
// that the run is quick and the same every time: some visits are allowed, some refused
// with the limiter's own messages. Last, two processes share one site's limits through an
// SQLite state store, and a catalogue replaced and reloaded under a running helper.
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/core/config.h"
#include "app/db/models/site.h"
#include "app/db/site_oper.h"
#include "app/helper/sites/sites_helper.h"
#include "app/utils/local_time.h"
#include "commands.h"
#include "demo_shared.h"
#include "int_option.h"
#include "output.h"
#include "setup.h"

namespace sitesctl {
namespace {

using siteshelper::helper::sites::Indexer;
using siteshelper::helper::sites::SitesHelper;
using siteshelper::helper::sites::Status;
using siteshelper::utils::Value;

struct DemoOptions {
  int rounds = 3;
  int step = 3;
  std::string start = "2024-05-01 08:00:00";
};

std::string entry_text(const Indexer& indexer, std::string_view key) {
  const Value* value = indexer->find(key);
  return value == nullptr ? "-" : cell(*value);
}

void show_indexers(SitesHelper& helper) {
  const std::vector<Indexer> indexers = helper.get_indexers();
  std::cout << "Indexers handed out by the sites helper (" << indexers.size() << "):\n";
  std::vector<std::vector<std::string>> rows;
  for (const Indexer& indexer : indexers) {
    rows.push_back({entry_text(indexer, "domain"), entry_text(indexer, "name"),
                    entry_text(indexer, "limit_interval"), entry_text(indexer, "limit_count"),
                    entry_text(indexer, "limit_seconds"), entry_text(indexer, "ua")});
  }
  print_table(std::cout, {"DOMAIN", "NAME", "LIMIT_INTERVAL", "LIMIT_COUNT", "LIMIT_SECONDS", "UA"},
              rows);
}

// Why check() refused without a message: the domain has no limiter.
std::string outcome(const Status& status) {
  if (!status.refused) return "allowed";
  if (status.message.empty()) return "refused (no limiter: not an active site)";
  return "refused  " + status.message;
}

void run_demo(const DemoOptions& o) {
  ensure_demo_setup();
  load_settings();
  double now = 0;
  try {
    now = siteshelper::utils::parse_time(o.start);
  } catch (const std::invalid_argument& e) {
    throw CommandError(std::string("--start: ") + e.what());
  }
  // A helper of its own, built as a host builds one but reading this simulated clock, with
  // limiters of its own whatever backend is configured: the simulated times stay out of the
  // user's shared counts.
  siteshelper::helper::sites::SitesHelperOptions options;
  auto settings = std::make_shared<siteshelper::core::Settings>(*siteshelper::core::settings());
  settings->RATE_LIMIT_BACKEND = siteshelper::core::RateLimitBackend::memory;
  options.settings = settings;
  options.clock = [&now] { return now; };
  auto helper = opening_definitions(definitions_path(),
                                    [&options] { return std::make_unique<SitesHelper>(options); });
  show_indexers(*helper);

  std::vector<std::string> domains;
  for (const siteshelper::db::Site& site : siteshelper::db::SiteOper().list())
    domains.push_back(site.domain);
  std::size_t width = 0;
  for (const std::string& d : domains) width = std::max(width, d.size());

  std::cout << "\nRate checks, " << o.rounds << " rounds " << o.step
            << " seconds apart on a simulated clock (local time):\n";
  for (int round = 0; round < o.rounds; ++round) {
    for (const std::string& domain : domains) {
      std::cout << siteshelper::utils::format_local_time(now) << "  " << std::left
                << std::setw(static_cast<int>(width)) << domain << "  "
                << outcome(helper->check(domain)) << '\n';
    }
    now += o.step;
  }
  show_shared_limits(siteshelper::utils::parse_time(o.start), o.step);
  show_reload(siteshelper::utils::parse_time(o.start));
}

}  // namespace

void add_demo_command(CLI::App& app) {
  auto* cmd = app.add_subcommand(
      "demo",
      "Show the merged indexers, then a short run of rate checks on a simulated clock; on a "
      "fresh account it first makes the sample setup in the default data directory");
  auto options = std::make_shared<DemoOptions>();
  cmd->add_option("--rounds", options->rounds, "Rounds of checks (one check per site each)")
      ->check(decimal_int64())
      ->check(int_range(1, 1000))
      ->capture_default_str();
  cmd->add_option("--step", options->step, "Simulated seconds between rounds")
      ->check(decimal_int64())
      ->check(int_range(0, 86400))
      ->capture_default_str();
  cmd->add_option("--start", options->start,
                  "Simulated start, local \"YYYY-MM-DD HH:MM:SS\" or epoch seconds")
      ->capture_default_str();
  cmd->callback([options] { run_demo(*options); });
}

}  // namespace sitesctl
