// sitesctl site import FILE / site export: site records to and from the text format of the
// tool's sample records (records.h), so that a store can be backed up, moved or seeded.
//
// Import is checked whole before anything is written: every record must read, normalise to
// a host and be the only one of its domain, and a domain already stored is refused unless
// --replace is given. Export writes every record in the store's order; secrets only with
// --include-secrets.
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/db/models/site.h"
#include "app/db/site_oper.h"
#include "app/utils/string_utils.h"
#include "commands.h"
#include "data_formats.h"
#include "definitions.h"
#include "file_io.h"
#include "int_option.h"
#include "records.h"
#include "setup.h"
#include "terminal_text.h"

namespace sitesctl {
namespace {

using siteshelper::db::Site;
using siteshelper::db::SiteOper;
using siteshelper::utils::Value;

struct ImportOptions {
  std::string file;
  std::string input_type;
  bool replace = false;
};

struct ExportOptions {
  std::string output = kStdio;
  bool json = false;
  bool include_secrets = false;
  bool force = false;
};

// The sample format is YAML, of which JSON is nearly a subset: a name without .json is read
// as YAML unless --input-type says otherwise.
Value parse_records(const std::string& name, const std::string& text, const std::string& type) {
  const bool json =
      type.empty() ? std::filesystem::path(name).extension() == ".json" : type == "json";
  return json ? parse_json(text, name) : parse_yaml(text, name);
}

// The records to store, their domains normalised, each paired with the stored record it
// replaces (if any). Throws before anything is written.
std::vector<std::pair<Site, std::optional<Site>>> plan_import(std::vector<Site> sites,
                                                              const SiteOper& store,
                                                              const ImportOptions& o,
                                                              const std::string& source) {
  std::map<std::string, std::size_t> seen;
  std::vector<std::pair<Site, std::optional<Site>>> plan;
  for (std::size_t i = 0; i < sites.size(); ++i) {
    Site& site = sites[i];
    const std::string where = source + ": record " + std::to_string(i + 1);
    const std::string host = siteshelper::utils::StringUtils::get_url_domain(site.domain);
    if (host.empty())
      throw CommandError(where + ": domain " + quoted_text(site.domain) + " names no host");
    site.domain = host;
    if (const auto [it, added] = seen.emplace(host, i + 1); !added) {
      throw CommandError(where + ": domain " + host + " is also the domain of record " +
                         std::to_string(it->second));
    }
    std::optional<Site> existing = store.get_by_domain(host);
    if (existing && !o.replace) {
      throw CommandError(where + ": a site with domain " + host +
                         " is already stored (give --replace to overwrite it); nothing imported");
    }
    plan.emplace_back(std::move(site), std::move(existing));
  }
  return plan;
}

void run_import(const ImportOptions& o) {
  load_settings();
  const std::string name = is_stdio(o.file) ? std::string("standard input") : o.file;
  const Value list = parse_records(name, read_input(o.file), o.input_type);
  std::vector<Site> sites = read_site_records(list, name, RecordSecrets::kAllow);
  SiteOper store;
  std::size_t added = 0, replaced = 0;
  for (auto& [site, existing] : plan_import(std::move(sites), store, o, name)) {
    if (existing) {
      site.id = existing->id;
      site.created_at = existing->created_at;
      store.update(site);
      ++replaced;
    } else {
      store.add(site);
      ++added;
    }
  }
  std::cout << "imported " << added << " new and " << replaced << " replaced site records from "
            << name << '\n';
}

void run_export(const ExportOptions& o) {
  load_settings();
  std::vector<Site> sites;
  if (site_store_exists()) {
    sites = SiteOper().list();
  } else {
    warn("no site store at " + site_store_path().string() + " yet: there are no site records");
  }
  const RecordSecrets secrets = o.include_secrets ? RecordSecrets::kAllow : RecordSecrets::kRefuse;
  Value list = Value::new_list();
  bool held_back = false;
  for (const Site& site : sites) {
    list.as_list().push_back(site_record(site, secrets));
    held_back = held_back || (!o.include_secrets && (site.cookie || site.apikey || site.token));
  }
  if (held_back) warn("cookies, API keys and tokens are left out; --include-secrets adds them");
  const std::string text = o.json ? to_json(list) + "\n" : to_yaml(list);
  write_output(o.output, text, o.force ? Existing::kReplace : Existing::kRefuse,
               " (use --force to replace it)");
}

}  // namespace

// (The command objects are not named `import`: clang-format reads that as a module import and
// stops indenting the function after it.)
void add_transfer_commands(CLI::App& site) {
  auto* import_command = site.add_subcommand(
      "import", "Add site records from a file in the format of 'site export' (YAML or JSON)");
  auto in = std::make_shared<ImportOptions>();
  import_command->add_option("FILE", in->file, "The records; - reads standard input")->required();
  import_command
      ->add_option("--input-type", in->input_type,
                   "Read FILE as yaml or json (default: json for *.json, else yaml)")
      ->check(one_of({"yaml", "json"}));
  import_command->add_flag("--replace", in->replace,
                           "Overwrite stored records of the same domains instead of refusing");
  import_command->callback([in] { run_import(*in); });

  auto* export_command = site.add_subcommand(
      "export", "Write every site record in the format 'site import' and the samples use");
  auto out = std::make_shared<ExportOptions>();
  export_command->add_option("-o,--output", out->output,
                             "The file to write (mode 0600); - is standard output");
  export_command->add_flag("--json", out->json, "Write JSON instead of YAML");
  export_command->add_flag("--include-secrets", out->include_secrets,
                           "Include cookies, API keys and tokens (then keep the file private)");
  export_command->add_flag("--force", out->force, "Replace the output file if it exists");
  export_command->callback([out] { run_export(*out); });
}

}  // namespace sitesctl
