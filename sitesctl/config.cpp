// sitesctl config: every effective setting and where it came from, so that a wrong key or
// directory can be traced to the environment, a config file line or a default. The key
// itself is never shown, only its source and whether it is usable.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/core/config.h"
#include "commands.h"
#include "data_formats.h"
#include "output.h"
#include "setup.h"

namespace sitesctl {
namespace {

using siteshelper::utils::Value;

constexpr const char* kHidden = "(set, not shown)";

// The key's state: usable, or why not.
std::string key_problem(const siteshelper::core::Settings& settings) {
  try {
    settings.site_definition_key();
    return {};
  } catch (const siteshelper::core::KeyConfigError& e) {
    return e.what();
  }
}

void run_config(bool json) {
  const auto settings = load_settings();
  const std::string problem = key_problem(*settings);
  if (json) {
    Value list = Value::new_list();
    for (const auto& origin : settings->origins) {
      Value entry = Value::new_dict();
      entry.as_dict().set("name", origin.name);
      entry.as_dict().set("value", origin.secret ? Value(kHidden) : Value(origin.value));
      entry.as_dict().set("source", origin.source);
      list.as_list().push_back(entry);
    }
    Value key = Value::new_dict();
    key.as_dict().set("source",
                      settings->key_source.empty() ? Value() : Value(settings->key_source));
    key.as_dict().set("usable", problem.empty());
    key.as_dict().set("problem", problem.empty() ? Value() : Value(problem));
    Value top = Value::new_dict();
    top.as_dict().set("settings", list);
    top.as_dict().set("key", key);
    std::cout << to_json(top) << '\n';
    return;
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& origin : settings->origins) {
    rows.push_back({origin.name, origin.secret ? kHidden : origin.value, origin.source});
  }
  print_table(std::cout, {"SETTING", "VALUE", "SOURCE"}, rows);
  std::cout << "\nkey: "
            << (problem.empty() ? "usable, from " + settings->key_source : "not usable: " + problem)
            << '\n';
}

}  // namespace

void add_config_command(CLI::App& app) {
  auto* cmd = app.add_subcommand(
      "config",
      "Print every effective setting and its source (environment, config file line, "
      "default); never the key");
  auto json = std::make_shared<bool>(false);
  cmd->add_flag("--json", *json, "Print JSON");
  cmd->callback([json] { run_config(*json); });
}

}  // namespace sitesctl
