// sitesctl init [--samples]: the data directory with a new key, the one step a new user
// takes before packing definitions or adding sites.
#include <iostream>
#include <memory>

#include "commands.h"
#include "setup.h"

namespace sitesctl {
namespace {

void run_init(bool samples) {
  const auto settings = load_settings();
  // A key already configured would keep winning over a new one made here.
  if (!settings->key_source.empty()) {
    throw CommandError("a site definition key is already configured: " + settings->key_source +
                       "; nothing made");
  }
  std::cout << initialise(*settings, samples ? Contents::kSamples : Contents::kKeyOnly) << '\n';
}

}  // namespace

void add_init_command(CLI::App& app) {
  auto* cmd = app.add_subcommand(
      "init", "Make the data directory (CONFIG_DIR) with a new site definition key");
  auto samples = std::make_shared<bool>(false);
  cmd->add_flag("--samples", *samples,
                "Also add the sample site definitions, sealed with the new key, and a site "
                "store holding the sample site records");
  cmd->callback([samples] { run_init(*samples); });
}

}  // namespace sitesctl
