// sitesctl show: the definitions of a site definition file, read as the sites helper reads
// them (same decryption, same pickle reader, same checks, same errors).
#include <iostream>
#include <memory>
#include <string>

#include "app/core/config.h"
#include "app/core/security.h"
#include "app/helper/sites/site_definitions.h"
#include "app/utils/pickle/pickle.h"
#include "commands.h"
#include "data_formats.h"
#include "file_io.h"
#include "setup.h"

namespace sitesctl {
namespace {

namespace fs = std::filesystem;
using app::utils::Value;

struct ShowOptions {
  std::string file;
  bool json = false;
};

Value load_definitions(const fs::path& path, const std::string& key) {
  const std::string data = read_file(path);
  try {
    const std::string plaintext = app::core::decrypt(data, key);
    if (plaintext.empty()) return Value::new_dict();  // an empty file holds no definitions
    return app::helper::sites::load_site_definitions(plaintext);
  } catch (const app::core::InvalidToken& e) {
    throw CommandError(path.string() + ": " + e.what());
  } catch (const app::utils::pickle::PickleError& e) {
    throw CommandError(path.string() + ": " + e.what());
  } catch (const app::utils::TypeError& e) {
    throw CommandError(path.string() + ": " + e.what());
  }
}

void run_show(const ShowOptions& options) {
  const auto settings = load_settings();
  const fs::path path = options.file.empty()
                            ? settings->INNER_CONFIG_PATH / "sites" / "user.sites.bin"
                            : fs::path(options.file);
  const Value definitions = load_definitions(path, settings->site_definition_key());
  if (options.json) {
    std::cout << to_json(definitions) << '\n';
  } else {
    std::cout << to_yaml(definitions);
  }
}

}  // namespace

void add_show_command(CLI::App& app) {
  auto* cmd = app.add_subcommand("show", "Print the definitions of a site definition file");
  auto options = std::make_shared<ShowOptions>();
  cmd->add_option("FILE", options->file,
                  "The file to read (default: INNER_CONFIG_PATH/sites/user.sites.bin)");
  cmd->add_flag("--json", options->json, "Print JSON instead of YAML");
  cmd->callback([options] { run_show(*options); });
}

}  // namespace sitesctl
