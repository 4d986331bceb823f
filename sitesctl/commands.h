// The sitesctl subcommands. Each add_*_command registers one subcommand on the app; the
// callback it installs throws CommandError (exit 1) on failure.
#ifndef SITESCTL_COMMANDS_H_
#define SITESCTL_COMMANDS_H_

#include <stdexcept>

#include <CLI/CLI.hpp>

namespace sitesctl {

// A failure the user can act on: printed as "sitesctl: <message>" on stderr, exit 1.
class CommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void add_keygen_command(CLI::App& app);
void add_pack_command(CLI::App& app);
void add_show_command(CLI::App& app);
void add_site_command(CLI::App& app);
void add_indexer_commands(CLI::App& app);  // indexers, indexer
void add_check_command(CLI::App& app);
void add_demo_command(CLI::App& app);
void add_simulate_command(CLI::App& app);
void add_status_command(CLI::App& app);

// Every subcommand above, on `app`.
void add_commands(CLI::App& app);

// Parses the command line, runs the command and returns the exit status: 0 success,
// 1 failure, 2 usage error.
int run(int argc, char** argv);

}  // namespace sitesctl

#endif  // SITESCTL_COMMANDS_H_
