// sitesctl verify: the signature of a site definition file, checked as the helper checks it.
#include <iostream>
#include <memory>
#include <string>

#include "commands.h"
#include "file_io.h"
#include "setup.h"
#include "signatures.h"

namespace sitesctl {
namespace {

struct VerifyOptions {
  std::string file;
  std::string pubkey;
};

void run_verify(const VerifyOptions& options) {
  // Settings are loaded here only when --pubkey is absent, and a missing key is reported before
  // the file is read.
  if (options.pubkey.empty() && load_settings()->SITE_DEFINITION_PUBKEY_FILE.empty()) {
    throw UsageError("no public key: give --pubkey FILE or set SITE_DEFINITION_PUBKEY_FILE");
  }
  const std::filesystem::path file =
      options.file.empty() ? definitions_path() : std::filesystem::path(options.file);
  // The file is read once, and these same bytes go to the check together with the path.
  const std::string data = read_input(file.string());
  const auto signature = check_signed_file(file, data, options.pubkey);
  std::cout << "good signature\n";
  print_condition(std::cout, file, std::nullopt, signature);
}

}  // namespace

void add_verify_command(CLI::App& app) {
  auto* cmd = app.add_subcommand("verify", "Check the signature of a site definition file");
  auto options = std::make_shared<VerifyOptions>();
  cmd->add_option("FILE", options->file,
                  "The file whose signature FILE.minisig is checked (default: "
                  "INNER_CONFIG_PATH/sites/user.sites.bin)");
  cmd->add_option("--pubkey", options->pubkey,
                  "The minisign public key to check it with (default: "
                  "SITE_DEFINITION_PUBKEY_FILE)")
      ->type_name("PUBFILE");
  // Parsing fills the options and the callback reads them, both after this function has returned.
  // The lambda's copy of the shared pointer keeps them alive, since the option bindings hold only
  // references.
  cmd->callback([options] { run_verify(*options); });
}

}  // namespace sitesctl
