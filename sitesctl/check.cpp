// sitesctl check DOMAIN...: one rate check per domain, in order, on one helper.
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/helper/sites/sites_helper.h"
#include "commands.h"
#include "data_formats.h"
#include "rate_options.h"

namespace sitesctl {
namespace {

using app::helper::sites::SitesHelper;
using app::helper::sites::Status;
using app::utils::Value;

struct CheckOptions {
  std::vector<std::string> domains;
  bool json = false;
  std::optional<std::string> backend;
};

void run_check(const CheckOptions& o) {
  settings_with_backend(o.backend);
  SitesHelper& helper = SitesHelper::instance();
  if (!helper.rate_store_condition().shared) note_counts_live_only_in_this_run(std::cerr);
  Value results = Value::new_list();
  for (const std::string& domain : o.domains) {
    const Status status = helper.check(domain);
    if (!o.json) {
      std::cout << domain << '\t' << (status.refused ? "true" : "false") << '\t' << status.message
                << '\n';
      continue;
    }
    Value result = Value::new_dict();
    result.as_dict().set("domain", domain);
    result.as_dict().set("refused", status.refused);
    result.as_dict().set("message", status.message);
    results.as_list().push_back(result);
  }
  if (o.json) std::cout << to_json(results) << '\n';
}

}  // namespace

void add_check_command(CLI::App& app) {
  auto* cmd = app.add_subcommand(
      "check", "Ask the rate check of each domain in turn; prints DOMAIN, REFUSED and MESSAGE");
  auto options = std::make_shared<CheckOptions>();
  cmd->add_option("DOMAIN", options->domains, "Domains, matched exactly")->required();
  cmd->add_flag("--json", options->json,
                "Print a JSON array of {\"domain\", \"refused\", \"message\"}");
  add_backend_option(cmd, options->backend);
  cmd->callback([options] { run_check(*options); });
}

}  // namespace sitesctl
