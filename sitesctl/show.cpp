// sitesctl show: the definitions of a site definition file, read as the sites helper reads
// them (same decryption, same pickle reader, same checks, same errors).
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "app/core/security.h"
#include "app/helper/sites/site_definitions.h"
#include "app/utils/pickle/pickle.h"
#include "commands.h"
#include "data_formats.h"
#include "file_io.h"
#include "progress.h"
#include "setup.h"
#include "signatures.h"

namespace sitesctl {
namespace {

using siteshelper::utils::Value;

struct ShowOptions {
  std::string file;
  bool json = false;
};

Value load_definitions(const std::string& name, const std::string& data, const std::string& key) {
  try {
    const std::string plaintext =
        opening_definitions(name, [&] { return siteshelper::core::decrypt(data, key); });
    if (plaintext.empty()) return Value::new_dict();  // an empty file holds no definitions
    return siteshelper::helper::sites::load_site_definitions(plaintext);
  } catch (const siteshelper::utils::pickle::PickleError& e) {
    throw CommandError(name + ": " + e.what());
  } catch (const siteshelper::utils::TypeError& e) {
    throw CommandError(name + ": " + e.what());
  }
}

void run_show(const ShowOptions& options) {
  const std::string name = options.file.empty()     ? definitions_path().string()
                           : is_stdio(options.file) ? std::string("standard input")
                                                    : options.file;
  const std::string data = read_input(options.file.empty() ? name : options.file);
  // A signed file is checked, as the helper checks it, before it is opened.
  std::optional<siteshelper::helper::sites::CatalogueSignature> signature;
  if (!load_settings()->SITE_DEFINITION_PUBKEY_FILE.empty()) {
    if (is_stdio(options.file)) {
      throw CommandError(
          "standard input has no signature beside it to check (SITE_DEFINITION_PUBKEY_FILE "
          "is set): give the file's name");
    }
    signature = check_signed_file(name, data);
  }
  const std::string& key = site_definition_key();
  Value definitions;
  {
    const Progress opening = Progress::phase("opening " + name, data.size());
    definitions = load_definitions(name, data, key);
  }
  if (options.json) {
    std::cout << to_json(definitions) << '\n';
  } else {
    std::cout << to_yaml(definitions);
  }
  // What the helper's catalogue condition would say, beside the data rather than in it.
  if (!is_stdio(options.file)) {
    print_condition(std::cerr, name, definitions.as_dict().size(), signature);
  }
}

}  // namespace

void add_show_command(CLI::App& app) {
  auto* cmd = app.add_subcommand("show", "Print the definitions of a site definition file");
  auto options = std::make_shared<ShowOptions>();
  cmd->add_option("FILE", options->file,
                  "The file to read; - reads standard input (default: "
                  "INNER_CONFIG_PATH/sites/user.sites.bin)");
  cmd->add_flag("--json", options->json, "Print JSON instead of YAML");
  cmd->callback([options] { run_show(*options); });
}

}  // namespace sitesctl
