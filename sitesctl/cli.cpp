// The sitesctl command line: every subcommand registered on one app, parsed and run, with
// the exit status the tool documents. Kept apart from main() so that tests and fuzzers link
// the commands as a library.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "app/core/config.h"
#include "app/version.h"
#include "commands.h"
#include "help_text.h"
#include "output.h"
#include "setup.h"
#include "terminal_text.h"

namespace sitesctl {
namespace {

// The commands that seal or open a site definition file, and so take --key-file.
const std::set<std::string, std::less<>> kKeyCommands = {"pack",  "show", "indexers", "indexer",
                                                         "check", "demo", "status",   "init"};

// The innermost command the parser reached, and its name as the user typed it.
const CLI::App* reached(const CLI::App& app, std::string& path) {
  const CLI::App* at = &app;
  path = "sitesctl";
  for (;;) {
    const std::vector<CLI::App*> parsed = at->get_subcommands();
    if (parsed.empty()) return at;
    at = parsed.front();
    path += " " + at->get_name();
  }
}

// CLI11's messages say what is wrong in its own words ("A subcommand is required" for a
// misspelt command); these name the word and the help to read.
std::string usage_message(const CLI::App& app, const CLI::ParseError& e) {
  std::string path;
  const CLI::App* at = reached(app, path);
  const std::string help = "; see '" + path + " --help'";
  std::vector<std::string> extra = at->remaining();
  if (!extra.empty()) {
    const std::string& word = extra.front();
    if (word.size() > 1 && word.front() == '-') {
      return "unknown option '" + word + "' for '" + path + "'" + help;
    }
    if (!at->get_subcommands({}).empty() && at->get_subcommands().empty()) {
      return "unknown command '" + word + "' for '" + path + "'" + help;
    }
    return "unexpected argument '" + word + "' for '" + path + "'" + help;
  }
  std::string what = e.what();
  if (what == "A subcommand is required") what = "'" + path + "' needs a command";
  return what + help;
}

// Standard output is checked at the end as well: a short write anywhere (a full disk, a
// closed pipe) fails the run, once told.
int finish_output(int status) {
  const std::string failure = flush_standard_output();
  if (failure.empty()) return status;
  std::cerr << "sitesctl: " << failure << '\n';
  return status == kExitOk ? kExitFailure : status;
}

}  // namespace

void warn(const std::string& message) {
  std::cerr << "sitesctl: warning: " << printable_message(message) << '\n';
}

void add_commands(CLI::App& app) {
  add_init_command(app);
  add_config_command(app);
  add_keygen_command(app);
  add_pack_command(app);
  add_show_command(app);
  add_site_command(app);
  add_indexer_commands(app);
  add_check_command(app);
  add_demo_command(app);
  add_simulate_command(app);
  add_status_command(app);
  for (CLI::App* cmd : app.get_subcommands({})) {
    if (kKeyCommands.contains(cmd->get_name())) add_key_file_option(*cmd);
  }
}

int run(int argc, char** argv) {
  const StandardOutput output;
  CLI::App app{"Manage site definitions, the site store and access-rate limits", "sitesctl"};
  app.set_version_flag("--version", std::string("sitesctl ") + SITESHELPER_VERSION);
  app.require_subcommand(1);
  app.option_defaults()->always_capture_default();
  add_commands(app);
  // After the commands, so that only `sitesctl --help` (and the man page) carries it.
  app.footer(kHelpFooter);

  int status = kExitOk;
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    status = app.exit(e);  // --help and --version, on stdout
  } catch (const CLI::ParseError& e) {
    std::cerr << "sitesctl: " << printable_message(usage_message(app, e)) << '\n';
    status = kExitUsage;
  } catch (const CommandError& e) {
    std::string path;
    reached(app, path);
    // An empty message is a status with nothing to add (check --exit-status).
    if (*e.what() != '\0') {
      // Messages quote arguments, file names and stored text: escaped as a last line of
      // defence.
      std::cerr << "sitesctl: " << printable_message(e.what());
      if (e.status() == kExitUsage) std::cerr << "; see '" << path << " --help'";
      std::cerr << '\n';
    }
    status = e.status();
  } catch (const std::exception& e) {
    std::cerr << "sitesctl: " << printable_message(e.what()) << '\n';
    status = kExitFailure;
  }
  return finish_output(status);
}

}  // namespace sitesctl
