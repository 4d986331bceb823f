// sitesctl check DOMAIN...: one rate check per domain, in order, on one helper.
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/helper/sites/sites_helper.h"
#include "app/utils/error.h"
#include "commands.h"
#include "data_formats.h"
#include "int_option.h"
#include "rate_options.h"
#include "setup.h"
#include "terminal_text.h"

namespace sitesctl {
namespace {

using siteshelper::helper::sites::SitesHelper;
using siteshelper::helper::sites::Status;
using siteshelper::utils::Value;

struct CheckOptions {
  std::vector<std::string> domains;
  bool json = false;
  std::optional<std::string> backend;
  bool exit_status = false;
  std::string kind{siteshelper::helper::sites::kDefaultVisitKind};
  std::int64_t cost = 1;
};

// A refusal without a message means the domain has no limiter: say why, once a domain.
void explain_no_limiter(const std::string& domain) {
  const std::string hint = suggested_domain(domain);
  warn("no limiter for '" + terminal_safe(domain, kMaxQuotedBytes) +
       "': no active site record has exactly this domain" +
       (hint.empty() ? std::string() : "; did you mean '" + hint + "'?"));
}

// One check; none for a domain without a limiter. RATE_LIMIT_ON_ERROR=raise stops the run at
// the first check the store could not answer.
std::optional<siteshelper::helper::sites::RateCheckResult> check_one(SitesHelper& helper,
                                                                     const std::string& domain,
                                                                     const CheckOptions& o) {
  try {
    return helper.check_with_status(domain, o.kind, o.cost);
  } catch (const siteshelper::helper::sites::RateStoreUnavailable&) {
    throw_store_failed(helper, o.exit_status ? kExitStoreFailed : kExitFailure);
  } catch (const siteshelper::InvalidArgument& e) {
    throw CommandError(e.what(), kExitUsage);
  }
}

void run_check(const CheckOptions& o) {
  settings_with_backend(o.backend);
  SitesHelper* helper = open_helper();
  if (helper != nullptr && !helper->rate_store_condition().shared) {
    note_counts_live_only_in_this_run(std::cerr);
  }
  Value results = Value::new_list();
  bool any_refused = false;
  for (const std::string& domain : o.domains) {
    const auto checked = helper != nullptr ? check_one(*helper, domain, o) : std::nullopt;
    // A refusal without a limiter has no message; nor has one by RATE_LIMIT_ON_ERROR=closed,
    // which the warning after the checks explains.
    const Status status = checked ? checked->status : Status{true, ""};
    any_refused = any_refused || status.refused;
    if (!checked && helper != nullptr) explain_no_limiter(domain);
    if (!o.json) {
      // The domain as given, escaped for the terminal; a host name fits whole (253 bytes).
      std::cout << terminal_safe(domain, 256) << '\t' << (status.refused ? "true" : "false") << '\t'
                << status.message << '\n';
      continue;
    }
    Value result = Value::new_dict();
    result.as_dict().set("domain", domain);
    result.as_dict().set("refused", status.refused);
    result.as_dict().set("message", status.message);
    results.as_list().push_back(result);
  }
  if (o.json) std::cout << to_json(results) << '\n';
  const bool store_failed = helper != nullptr && warn_if_store_failed(*helper);
  // The output already says which.
  if (o.exit_status && store_failed) throw CommandError("", kExitStoreFailed);
  if (o.exit_status && any_refused) throw CommandError("", kExitRefused);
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
  cmd->add_option("--kind", options->kind,
                  "The kind of visit, for windows that count one kind only")
      ->capture_default_str();
  cmd->add_option("--cost", options->cost,
                  "How many visits one check counts: allowed only if all fit")
      ->check(decimal_int64())
      ->check(int_range(1, siteshelper::helper::sites::kMaxVisitCost))
      ->capture_default_str();
  cmd->add_flag("--exit-status", options->exit_status,
                "Exit with status 4 when any check is refused, and 5 when the shared rate limit "
                "store did not answer (the answers are then RATE_LIMIT_ON_ERROR's); a refusal is "
                "otherwise a normal answer, status 0");
  cmd->callback([options] { run_check(*options); });
}

}  // namespace sitesctl
