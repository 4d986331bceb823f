// sitesctl: make and inspect site definition files, manage the site store, and see what the
// sites helper hands out. Exit status: 0 success, 1 failure, 2 usage error.
#include <exception>
#include <iostream>

#include <CLI/CLI.hpp>

#include "commands.h"

int main(int argc, char** argv) {
  CLI::App app{"Manage site definitions, the site store and access-rate limits", "sitesctl"};
  app.set_version_flag("--version", std::string("sitesctl ") + SITES_VERSION);
  app.require_subcommand(1);

  sitesctl::add_keygen_command(app);
  sitesctl::add_pack_command(app);
  sitesctl::add_show_command(app);
  sitesctl::add_site_command(app);
  sitesctl::add_indexer_commands(app);
  sitesctl::add_check_command(app);
  sitesctl::add_demo_command(app);
  sitesctl::add_simulate_command(app);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 returns 0 for --help and --version, and its own non-zero codes for usage errors.
    int code = app.exit(e);
    return code == 0 ? 0 : 2;
  } catch (const std::exception& e) {
    std::cerr << "sitesctl: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
