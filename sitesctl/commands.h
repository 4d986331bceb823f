// The sitesctl subcommands. Each add_*_command registers one subcommand on the app; the
// callback it installs throws CommandError (or one of its kinds below) on failure.
#ifndef SITESCTL_COMMANDS_H_
#define SITESCTL_COMMANDS_H_

#include <stdexcept>

#include <CLI/CLI.hpp>

namespace sitesctl {

// The exit statuses the tool documents (EXIT STATUS in --help and the man page).
enum ExitStatus : int {
  kExitOk = 0,
  kExitFailure = 1,   // the command failed: bad input, unreadable file, wrong key...
  kExitUsage = 2,     // the command line is wrong
  kExitNotFound = 3,  // the named site, indexer or file does not exist
  kExitRefused = 4,   // check --exit-status: at least one check was refused
  // check --exit-status: the shared rate limit store did not answer every check, so the
  // answers are RATE_LIMIT_ON_ERROR's
  kExitStoreFailed = 5,
};

// A failure the user can act on: printed as "sitesctl: <message>" on stderr.
class CommandError : public std::runtime_error {
 public:
  explicit CommandError(const std::string& message, int status = kExitFailure)
      : std::runtime_error(message), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

// A command line that cannot be run as given; exit 2, with a pointer to --help.
class UsageError : public CommandError {
 public:
  explicit UsageError(const std::string& message) : CommandError(message, kExitUsage) {}
};

// The named site, indexer or file does not exist; exit 3.
class NotFoundError : public CommandError {
 public:
  explicit NotFoundError(const std::string& message) : CommandError(message, kExitNotFound) {}
};

// A warning on stderr ("sitesctl: warning: <message>"): the command goes on.
void warn(const std::string& message);

void add_init_command(CLI::App& app);
void add_config_command(CLI::App& app);
void add_keygen_command(CLI::App& app);
void add_pack_command(CLI::App& app);
void add_show_command(CLI::App& app);
void add_verify_command(CLI::App& app);
void add_site_command(CLI::App& app);
void add_transfer_commands(CLI::App& site);  // site import, site export
void add_indexer_commands(CLI::App& app);    // indexers, indexer
void add_check_command(CLI::App& app);
void add_demo_command(CLI::App& app);
void add_simulate_command(CLI::App& app);
void add_status_command(CLI::App& app);
void add_pause_commands(CLI::App& app);  // penalize, reset

// Every subcommand above, on `app`.
void add_commands(CLI::App& app);

// Parses the command line, runs the command and returns its exit status (ExitStatus). A
// failure to write standard output (a full disk, a closed pipe) is a failure too.
int run(int argc, char** argv);

}  // namespace sitesctl

#endif  // SITESCTL_COMMANDS_H_
