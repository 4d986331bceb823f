// sitesctl site add|set|remove|list: the user's site records in the site store.
//
// Secrets (cookie, apikey, token) never come from the command line, where shell history
// and the process list keep them: --cookie asks for the value on the terminal without
// echo, --cookie-stdin reads it as one line of standard input (several -stdin secrets are
// read one line each, in the order cookie, apikey, token). An empty value unsets it.
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/db/models/rate_window.h"
#include "app/db/models/site.h"
#include "app/db/site_oper.h"
#include "app/utils/error.h"
#include "app/utils/string_utils.h"
#include "commands.h"
#include "data_formats.h"
#include "int_option.h"
#include "output.h"
#include "records.h"
#include "secret_input.h"
#include "setup.h"
#include "terminal_text.h"

namespace sitesctl {
namespace {

using siteshelper::db::Site;
using siteshelper::db::SiteOper;
using siteshelper::utils::Value;

struct SecretOption {
  const char* field;  // as in Site::to_dict()
  std::optional<std::string> Site::*member;
  bool prompt = false;
  bool from_stdin = false;
};

struct RecordOptions {
  std::string domain;
  std::string name, url, ua, proxy, note;
  std::int64_t priority = 0, timeout = 0;
  std::int64_t limit_interval = 0, limit_count = 0, limit_seconds = 0;
  bool is_public = false, active = true;
  std::vector<std::string> windows;  // as written: SECONDS:COUNT[:KIND]
  bool no_windows = false;           // set only
  std::vector<SecretOption> secrets = {
      {"cookie", &Site::cookie}, {"apikey", &Site::apikey}, {"token", &Site::token}};
};

std::optional<std::string> text_or_unset(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

void add_record_options(CLI::App& cmd, RecordOptions& o) {
  cmd.add_option("--name", o.name, "Display name; written over the definition's own name");
  cmd.add_option("--url", o.url, "Address of the site; \"\" unsets it");
  cmd.add_option("--priority", o.priority, "Order among the sites: lower comes first")
      ->check(decimal_int64());
  cmd.add_option("--limit-interval", o.limit_interval,
                 "Seconds of pause that end a run of visits; 0 turns the count rule off")
      ->check(decimal_int64());
  cmd.add_option("--limit-count", o.limit_count,
                 "Visits allowed in one run; 0 turns the count rule off")
      ->check(decimal_int64());
  cmd.add_option("--limit-seconds", o.limit_seconds,
                 "Least seconds between two visits; 0 turns the spacing rule off")
      ->check(decimal_int64());
  // (A type name with ':' would lose its first part in the help, which reads ':' as the
  // end of a validator's prefix.)
  cmd.add_option("--window", o.windows,
                 "A rolling window SECONDS:COUNT or SECONDS:COUNT:KIND (60:4, "
                 "2592000:25:download): at most COUNT visits, of KIND or else of every kind, in "
                 "any SECONDS; repeat for more. On set, the windows given replace the stored ones")
      ->type_name("WINDOW");
  cmd.add_option("--ua", o.ua, "User agent for this site; \"\" unsets it");
  cmd.add_option("--proxy", o.proxy, "Proxy for this site; \"\" unsets it");
  cmd.add_option("--timeout", o.timeout, "Request timeout in seconds")->check(decimal_int64());
  cmd.add_flag("--public,!--no-public", o.is_public, "Whether the site is public");
  cmd.add_option("--note", o.note, "Free text; \"\" unsets it");
  cmd.add_flag("--active,!--inactive", o.active, "Whether the site is active");
  for (SecretOption& secret : o.secrets) {
    const std::string name = secret.field;
    auto* prompt = cmd.add_flag("--" + name, secret.prompt,
                                "Ask for the " + name + " on the terminal, without echo");
    auto* from_stdin = cmd.add_flag("--" + name + "-stdin", secret.from_stdin,
                                    "Read the " + name + " as one line of standard input");
    prompt->excludes(from_stdin);
  }
}

// The secrets given, read from the terminal or standard input before the store is opened, so
// that no change waits on the user while it holds the store's write lock.
using Secrets =
    std::vector<std::pair<std::optional<std::string> Site::*, std::optional<std::string>>>;

Secrets read_secrets(const RecordOptions& o, const std::string& domain) {
  Secrets secrets;
  for (const SecretOption& secret : o.secrets) {
    const std::string what = std::string(secret.field) + " of " + domain;
    if (secret.prompt) {
      secrets.emplace_back(secret.member, text_or_unset(prompt_secret(what)));
    } else if (secret.from_stdin) {
      secrets.emplace_back(secret.member, text_or_unset(read_secret_line(what)));
    }
  }
  return secrets;
}

// The windows given, each checked and the list as a whole.
std::vector<siteshelper::db::RateWindow> read_windows(const std::vector<std::string>& texts) {
  std::vector<siteshelper::db::RateWindow> windows;
  try {
    for (const std::string& text : texts)
      windows.push_back(siteshelper::db::parse_rate_window(text));
    siteshelper::db::check_rate_windows(windows);
  } catch (const siteshelper::InvalidArgument& e) {
    throw UsageError(std::string("--window: ") + e.what());
  }
  return windows;
}

std::int64_t non_negative(const char* option, std::int64_t value) {
  if (value < 0) {
    throw UsageError(std::string(option) + " must not be negative (0 turns the rule off), got " +
                     std::to_string(value));
  }
  return value;
}

// The count rule needs both limits; a count alone is kept but does nothing.
void warn_lone_count(const Site& site) {
  const bool count = site.limit_count && *site.limit_count != 0;
  const bool interval = site.limit_interval && *site.limit_interval != 0;
  if (count && !interval) {
    warn("limit_count " + std::to_string(*site.limit_count) + " of " +
         terminal_safe(site.domain, kMaxQuotedBytes) +
         " has no effect while limit_interval is unset or 0: the count rule is off until "
         "--limit-interval is set");
  }
}

// Writes the options given on the command line and `secrets` into `site`; false when
// nothing was given.
bool apply_options(const CLI::App& cmd, const RecordOptions& o, const Secrets& secrets,
                   Site& site) {
  bool changed = !secrets.empty();
  const auto given = [&](const char* option) {
    const bool is_given = cmd.count(option) > 0;
    changed = changed || is_given;
    return is_given;
  };
  if (given("--name")) site.name = o.name;
  if (given("--url")) site.url = text_or_unset(o.url);
  if (given("--priority")) site.priority = o.priority;
  if (given("--limit-interval"))
    site.limit_interval = non_negative("--limit-interval", o.limit_interval);
  if (given("--limit-count")) site.limit_count = non_negative("--limit-count", o.limit_count);
  if (given("--limit-seconds"))
    site.limit_seconds = non_negative("--limit-seconds", o.limit_seconds);
  if (given("--ua")) site.ua = text_or_unset(o.ua);
  if (given("--proxy")) site.proxy = text_or_unset(o.proxy);
  if (given("--timeout")) site.timeout = o.timeout;
  if (given("--public")) site.public_ = o.is_public;
  if (given("--note")) site.note = text_or_unset(o.note);
  if (given("--active")) site.is_active = o.active;
  if (given("--window")) site.rate_windows = read_windows(o.windows);
  if (o.no_windows) {
    changed = true;
    site.rate_windows.clear();
  }
  for (const auto& [member, value] : secrets) site.*member = value;
  return changed;
}

// A domain for messages: the normal form where there is one, else as typed.
std::string shown_domain(const std::string& domain) {
  const std::string host = siteshelper::utils::StringUtils::get_url_domain(domain);
  return terminal_safe(host.empty() ? domain : host, kMaxQuotedBytes);
}

// The store for a command that only reads or changes what exists: nothing when there is
// none yet (opening it would make the file), with a warning.
std::unique_ptr<SiteOper> existing_store() {
  load_settings();
  if (site_store_exists()) return std::make_unique<SiteOper>();
  warn("no site store at " + site_store_path().string() + " yet: there are no site records");
  return nullptr;
}

void run_add(const CLI::App& cmd, const RecordOptions& o) {
  load_settings();
  Site site;
  site.domain = siteshelper::db::normalised_domain(o.domain);
  // The merge writes every field of the record over the definition's: what the user did not
  // give is what the definition says, so that the merged indexer keeps it.
  if (const std::optional<Value> definition = held_definition(site.domain)) {
    for (const std::string& field : fill_from_definition(*definition, site)) {
      warn("the definition of " + site.domain + " has a " + field +
           " that a site record cannot hold; the record's default is kept");
    }
  }
  apply_options(cmd, o, read_secrets(o, site.domain), site);
  warn_lone_count(site);
  SiteOper store;
  try {
    site = store.add(site);
  } catch (const siteshelper::db::DuplicateDomain& e) {
    throw CommandError(std::string(e.what()) + "; change it with 'sitesctl site set'");
  }
  std::cout << "added site " << site.domain << " (id " << site.id << ")\n";
}

// Only the fields given are changed, in one transaction with the read, so that another
// process setting other fields of the record at the same time loses nothing.
void run_set(const CLI::App& cmd, const RecordOptions& o) {
  load_settings();
  Site unchanged;
  const Secrets secrets = read_secrets(o, shown_domain(o.domain));
  if (!apply_options(cmd, o, secrets, unchanged)) {
    throw UsageError("nothing to change: give an option to set");
  }
  const auto store = existing_store();
  const std::optional<Site> site =
      store == nullptr
          ? std::nullopt
          : store->modify(o.domain, [&](Site& record) { apply_options(cmd, o, secrets, record); });
  if (!site) throw NotFoundError("no site with domain " + shown_domain(o.domain));
  warn_lone_count(*site);
  std::cout << "updated site " << terminal_safe(site->domain) << '\n';
}

// Removes every record that exists; the missing ones are named and make the status 3.
void run_remove(const std::vector<std::string>& domains) {
  const auto store = existing_store();
  std::string missing;
  for (const std::string& domain : domains) {
    if (store != nullptr && store->remove(domain)) {
      std::cout << "removed site " << shown_domain(domain) << '\n';
    } else {
      missing += (missing.empty() ? "" : ", ") + shown_domain(domain);
    }
  }
  if (!missing.empty()) throw NotFoundError("no site with domain " + missing);
}

// The windows as a table shows them: "60:4, 2592000:25:download", or "-" for none.
std::string windows_cell(const std::vector<siteshelper::db::RateWindow>& windows) {
  std::string text;
  for (const auto& window : windows) {
    text += (text.empty() ? "" : ", ") + siteshelper::db::format_rate_window(window);
  }
  return text.empty() ? "-" : text;
}

// A record as shown: its fields and, after them, its rolling windows in their written form
// (none: an empty list).
Value with_windows(Value record, const Site& site) {
  Value windows = Value::new_list();
  for (const auto& window : site.rate_windows) {
    windows.as_list().push_back(Value(siteshelper::db::format_rate_window(window)));
  }
  record.as_dict().set("rate_windows", std::move(windows));
  return record;
}

void run_show(const std::string& domain, bool json, bool show_secrets) {
  const auto store = existing_store();
  // Stored domains are in normal form; a URL or other case is looked up as its host.
  const std::optional<Site> found = store != nullptr ? store->find(domain) : std::nullopt;
  if (!found) throw NotFoundError("no site with domain " + shown_domain(domain));
  const Value record = with_windows(mask_secrets(found->to_dict(), show_secrets), *found);
  if (json) {
    std::cout << to_json(record) << '\n';
    return;
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& [key, value] : record.as_dict()) {
    rows.push_back({cell(key), key.as_str() == "rate_windows" ? windows_cell(found->rate_windows)
                                                              : cell(value)});
  }
  print_table(std::cout, {"FIELD", "VALUE"}, rows);
}

// Records written by other tools may hold a domain that is not in normal form: the helper
// gives them limiters, but only their stored spelling reaches them.
void warn_about_domains(const std::vector<Site>& sites) {
  for (const Site& site : sites) {
    const std::string normal = siteshelper::utils::StringUtils::get_url_domain(site.domain);
    if (normal == site.domain) continue;
    std::cerr << "sitesctl: warning: site id " << site.id << ": domain " << quoted_text(site.domain)
              << " is not in normal form"
              << (normal.empty() ? std::string(" (it names no host)")
                                 : " (" + quoted_text(normal) + ")")
              << "; 'site set' and 'site remove' reach it by the domain as stored\n";
  }
}

std::string limit_cell(const std::optional<std::int64_t>& limit) {
  return limit ? std::to_string(*limit) : "-";
}

void run_list(bool json, bool show_secrets) {
  const auto store = existing_store();
  const std::vector<Site> sites = store != nullptr ? store->list() : std::vector<Site>{};
  warn_about_domains(sites);
  if (json) {
    Value list = Value::new_list();
    for (const Site& site : sites)
      list.as_list().push_back(with_windows(mask_secrets(site.to_dict(), show_secrets), site));
    std::cout << to_json(list) << '\n';
    return;
  }
  std::vector<std::vector<std::string>> rows;
  for (const Site& site : sites) {
    rows.push_back({std::to_string(site.id), site.domain, site.name, site.is_active ? "yes" : "no",
                    std::to_string(site.priority), limit_cell(site.limit_interval),
                    limit_cell(site.limit_count), limit_cell(site.limit_seconds)});
  }
  print_table(std::cout,
              {"ID", "DOMAIN", "NAME", "ACTIVE", "PRIORITY", "LIMIT_INTERVAL", "LIMIT_COUNT",
               "LIMIT_SECONDS"},
              rows);
}

}  // namespace

void add_site_command(CLI::App& app) {
  auto* site = app.add_subcommand("site", "Manage the site records in the site store");
  site->require_subcommand(1);

  auto* add = site->add_subcommand(
      "add",
      "Add a site record. Each field not given takes the value of the site's definition in "
      "the site definition file, when there is one (so that the merged indexer keeps it), else "
      "its default: priority 1, active, not public, the rest unset");
  auto add_options = std::make_shared<RecordOptions>();
  add->add_option("DOMAIN", add_options->domain, "The site's domain")->required();
  add_record_options(*add, *add_options);
  add->callback([add, add_options] { run_add(*add, *add_options); });

  auto* set = site->add_subcommand("set", "Change fields of a site record");
  auto set_options = std::make_shared<RecordOptions>();
  set->add_option("DOMAIN", set_options->domain, "The site's domain")->required();
  add_record_options(*set, *set_options);
  set->add_flag("--no-windows", set_options->no_windows, "Remove every rolling window of the site")
      ->excludes("--window");
  set->callback([set, set_options] { run_set(*set, *set_options); });

  auto* remove = site->add_subcommand("remove", "Remove site records");
  auto domains = std::make_shared<std::vector<std::string>>();
  remove->add_option("DOMAIN", *domains, "The sites' domains")->required();
  remove->callback([domains] { run_remove(*domains); });

  auto* show = site->add_subcommand("show", "Print one site record");
  auto show_domain = std::make_shared<std::string>();
  auto show_json = std::make_shared<bool>(false);
  auto show_all = std::make_shared<bool>(false);
  show->add_option("DOMAIN", *show_domain, "The site's domain")->required();
  show->add_flag("--json", *show_json, "Print a JSON object");
  show->add_flag("--show-secrets", *show_all, "Show cookie, apikey and token instead of ***");
  show->callback(
      [show_domain, show_json, show_all] { run_show(*show_domain, *show_json, *show_all); });

  add_transfer_commands(*site);

  auto* list = site->add_subcommand("list", "List every site record");
  auto json = std::make_shared<bool>(false);
  auto show_secrets = std::make_shared<bool>(false);
  list->add_flag("--json", *json, "Print JSON");
  list->add_flag("--show-secrets", *show_secrets, "Show cookie, apikey and token in --json");
  list->callback([json, show_secrets] { run_list(*json, *show_secrets); });
}

}  // namespace sitesctl
