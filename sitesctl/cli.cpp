// The sitesctl command line: every subcommand registered on one app, parsed and run, with
// the exit status the tool documents. Kept apart from main() so that tests and fuzzers link
// the commands as a library.
#include <exception>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "terminal_text.h"

namespace sitesctl {

void add_commands(CLI::App& app) {
  add_keygen_command(app);
  add_pack_command(app);
  add_show_command(app);
  add_site_command(app);
  add_indexer_commands(app);
  add_check_command(app);
  add_demo_command(app);
  add_simulate_command(app);
  add_status_command(app);
}

int run(int argc, char** argv) {
  CLI::App app{"Manage site definitions, the site store and access-rate limits", "sitesctl"};
  app.set_version_flag("--version", std::string("sitesctl ") + SITES_VERSION);
  app.require_subcommand(1);
  add_commands(app);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 returns 0 for --help and --version, and its own non-zero codes for usage errors.
    int code = app.exit(e);
    return code == 0 ? 0 : 2;
  } catch (const std::exception& e) {
    // Messages quote arguments, file names and stored text: escaped as a last line of defence.
    std::cerr << "sitesctl: " << printable_message(e.what()) << '\n';
    return 1;
  }
  return 0;
}

}  // namespace sitesctl
