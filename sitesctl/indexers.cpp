// sitesctl indexers / indexer DOMAIN: what the sites helper hands a host, built the way a
// host builds it.
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/db/site_oper.h"
#include "app/helper/sites/sites_helper.h"
#include "app/utils/string_utils.h"
#include "commands.h"
#include "data_formats.h"
#include "output.h"
#include "setup.h"
#include "terminal_text.h"

namespace sitesctl {
namespace {

using siteshelper::helper::sites::Indexer;
using siteshelper::helper::sites::SitesHelper;
using siteshelper::utils::Value;

struct IndexerOptions {
  std::string domain;
  bool json = false;
  bool show_secrets = false;
};

// A missing key and a key that holds None both show as "-": the first is settled here, the second
// in cell().
std::string entry_cell(const Value& definition, std::string_view key) {
  const Value* value = definition.as_dict().find(key);
  return value == nullptr ? "-" : cell(*value);
}

// A masked copy is made under the lock: the helper's definitions are shared objects.
Value visible(const SitesHelper& helper, const Indexer& indexer, bool show_secrets) {
  // The lock stays held until the return value is complete, so the masked copy is taken from a
  // definition nobody else changes under the same lock meanwhile.
  const auto lock = helper.definitions_lock();
  return mask_secrets(Value(indexer), show_secrets);
}

// An active record whose domain has no definition is passed over by the helper; say so.
void warn_unmatched(const std::vector<Value>& definitions) {
  // Definition domains go in after get_url_domain(), because they are compared with the site
  // records' domains, which are used as stored.
  std::set<std::string, std::less<>> merged;
  for (const Value& d : definitions) {
    // A definition whose domain is absent or not text adds nothing here, so it cannot silence a
    // warning.
    if (const Value* domain = d.as_dict().find("domain"); domain && domain->is_str())
      merged.insert(siteshelper::utils::StringUtils::get_url_domain(domain->as_str()));
  }
  for (const siteshelper::db::Site& site : siteshelper::db::SiteOper().list_active()) {
    if (merged.contains(site.domain)) continue;
    warn("active site " + site.domain + " has no definition in " + definitions_path().string() +
         ": it is left out");
  }
}

// With no helper, the list stays empty and the command still succeeds: --json prints an empty list
// and the table is its header row alone. The unmatched-site check is skipped then, since every
// active site would be reported.
void run_indexers(const IndexerOptions& o) {
  load_settings();
  SitesHelper* helper = open_helper();
  std::vector<Value> definitions;
  if (helper != nullptr) {
    for (const Indexer& indexer : helper->get_indexers()) {
      definitions.push_back(visible(*helper, indexer, o.show_secrets));
    }
    warn_unmatched(definitions);
  }
  if (o.json) {
    Value list = Value::new_list();
    for (const Value& d : definitions) list.as_list().push_back(d);
    std::cout << to_json(list) << '\n';
    return;
  }
  std::vector<std::vector<std::string>> rows;
  for (const Value& d : definitions) {
    rows.push_back({entry_cell(d, "domain"), entry_cell(d, "name"), entry_cell(d, "priority"),
                    entry_cell(d, "limit_interval"), entry_cell(d, "limit_count"),
                    entry_cell(d, "limit_seconds")});
  }
  print_table(std::cout,
              {"DOMAIN", "NAME", "PRIORITY", "LIMIT_INTERVAL", "LIMIT_COUNT", "LIMIT_SECONDS"},
              rows);
}

void run_indexer(const IndexerOptions& o) {
  load_settings();
  SitesHelper* helper = open_helper();
  // Having no helper and having no such indexer both leave this null, so one error below serves
  // both cases.
  const Indexer indexer = helper != nullptr ? helper->get_indexer(o.domain) : nullptr;
  if (!indexer) {
    // The hint only goes into the error text; the suggested domain is not looked up in place of
    // the one given.
    const std::string hint = suggested_domain(o.domain);
    throw NotFoundError("no indexer for " + terminal_safe(o.domain, kMaxQuotedBytes) +
                        (hint.empty() ? std::string() : "; did you mean " + hint + "?"));
  }
  // A non-null indexer can only have come from a non-null helper, which is why the dereference
  // needs no check of its own.
  const Value definition = visible(*helper, indexer, o.show_secrets);
  if (o.json) {
    std::cout << to_json(definition) << '\n';
    return;
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& [key, value] : definition.as_dict()) rows.push_back({cell(key), cell(value)});
  print_table(std::cout, {"KEY", "VALUE"}, rows);
}

// CLI11 keeps references to the fields of `o` and writes them while parsing, so `o` must outlive
// this call.
void add_output_flags(CLI::App& cmd, IndexerOptions& o) {
  cmd.add_flag("--json", o.json, "Print JSON instead of a table");
  cmd.add_flag("--show-secrets", o.show_secrets, "Show cookie, apikey and token instead of ***");
}

}  // namespace

void add_indexer_commands(CLI::App& app) {
  auto* all = app.add_subcommand("indexers", "Print the indexers of the active sites, merged");
  // Parsing happens after this function has returned. The callback's copy of the shared pointer
  // keeps the options alive until then, and the same object receives the flags and is read by the
  // command.
  auto all_options = std::make_shared<IndexerOptions>();
  add_output_flags(*all, *all_options);
  all->callback([all_options] { run_indexers(*all_options); });

  auto* one = app.add_subcommand("indexer", "Print the indexer of one domain");
  auto one_options = std::make_shared<IndexerOptions>();
  one->add_option("DOMAIN", one_options->domain, "The domain, matched exactly")->required();
  add_output_flags(*one, *one_options);
  one->callback([one_options] { run_indexer(*one_options); });
}

}  // namespace sitesctl
