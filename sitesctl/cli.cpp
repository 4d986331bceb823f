// The sitesctl command line: every subcommand registered on one app, parsed and run, with
// the exit status the tool documents. Kept apart from main() so that tests and fuzzers link
// the commands as a library.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <string_view>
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
const std::set<std::string, std::less<>> kKeyCommands = {
    "pack", "show", "indexers", "indexer", "check", "demo", "status", "init", "penalize", "reset"};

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

// Help in the tool's words: an option's value as one word (INT, TEXT, FILE), its default only
// where one was recorded for the help (the rest say theirs in their description), and no
// type or count after a positional, whose name already says what it takes.
class HelpFormatter : public CLI::Formatter {
 public:
  // Every name, without the value a negated flag stands for ("--no-public{false}").
  std::string make_option_name(const CLI::Option* opt, bool is_positional) const override {
    if (is_positional) return opt->get_name(true, false);
    std::string names;
    for (const std::string& name : opt->get_snames()) names += (names.empty() ? "-" : ",-") + name;
    for (const std::string& name : opt->get_lnames()) {
      names += (names.empty() ? "--" : ",--") + name;
    }
    return names;
  }

  std::string make_option_opts(const CLI::Option* opt) const override {
    std::string out;
    if (!opt->get_positional() && opt->get_type_size() != 0) {
      std::string type = opt->get_type_name();
      if (const auto colon = type.rfind(':'); colon != std::string::npos) {
        type = type.substr(colon + 1);
      }
      if (!type.empty()) out += " " + type;
      if (!opt->get_default_str().empty()) out += " (default: " + opt->get_default_str() + ")";
    }
    if (opt->get_positional() && opt->get_items_expected_max() > 1) out += " ...";
    for (const CLI::Option* other : opt->get_excludes()) {
      out += " (not with " + other->get_name() + ")";
    }
    return out;
  }
};

// Every command that runs, with its usage, description and options, as the "Commands:"
// section of the top-level help: the man page is made from that help, so it lists them all.
void append_commands(const CLI::App& app, const HelpFormatter& formatter, const std::string& path,
                     std::string& out) {
  for (const CLI::App* cmd : app.get_subcommands({})) {
    const std::string name = path + " " + cmd->get_name();
    if (!cmd->get_subcommands({}).empty()) {
      append_commands(*cmd, formatter, name, out);
      continue;
    }
    std::string usage = formatter.make_usage(cmd, name);
    usage = usage.substr(usage.find(':') + 2);  // without "Usage: "
    while (!usage.empty() && usage.back() == '\n') usage.pop_back();
    out += "\n  " + usage + "\n      " + cmd->get_description() + "\n";
    for (const CLI::Option* opt : cmd->get_options()) {
      if (opt == cmd->get_help_ptr()) continue;
      // Indented under the command, each line of it (a long name puts the text below).
      const std::string lines = formatter.make_option(opt, opt->get_positional());
      for (std::size_t start = 0; start < lines.size();) {
        const std::size_t end = std::min(lines.find('\n', start), lines.size() - 1) + 1;
        out += "  " + lines.substr(start, end - start);
        start = end;
      }
    }
  }
}

std::string commands_section(const CLI::App& app, const HelpFormatter& formatter) {
  std::string out = "Commands and their options:\n  Each command also takes -h,--help.\n";
  append_commands(app, formatter, app.get_name(), out);
  return out;
}

// The number of single-character edits between a and b.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// " (did you mean 'X'?)" for the nearest of `known` within a typo's reach of `word`.
std::string did_you_mean(const std::string& word, const std::vector<std::string>& known) {
  constexpr std::size_t kMaxEdits = 2;
  std::string best;
  std::size_t best_distance = kMaxEdits + 1;
  for (const std::string& candidate : known) {
    const std::size_t d = edit_distance(word, candidate);
    // A short word is within two edits of too much to be a hint.
    if (d < best_distance && d < std::max<std::size_t>(2, candidate.size() / 2)) {
      best = candidate;
      best_distance = d;
    }
  }
  return best.empty() ? std::string() : " (did you mean '" + best + "'?)";
}

std::vector<std::string> command_names(const CLI::App& at) {
  std::vector<std::string> names;
  for (const CLI::App* cmd : at.get_subcommands({})) names.push_back(cmd->get_name());
  return names;
}

std::vector<std::string> option_names(const CLI::App& at) {
  std::vector<std::string> names;
  for (const CLI::Option* opt : at.get_options()) {
    for (const std::string& name : opt->get_lnames()) names.push_back("--" + name);
    for (const std::string& name : opt->get_snames()) names.push_back("-" + name);
  }
  return names;
}

// A word the parser could not place: the command it reached left it over, or a command on
// the way there did (an option given before the command it belongs to).
std::string unplaced_word(const CLI::App* at, const std::string& path) {
  const std::string help = "; see '" + path + " --help'";
  for (const CLI::App* cmd = at; cmd != nullptr; cmd = cmd->get_parent()) {
    const std::vector<std::string> extra = cmd->remaining();
    if (extra.empty()) continue;
    const std::string& word = extra.front();
    if (word.size() > 1 && word.front() == '-') {
      const std::string name = word.substr(0, word.find('='));
      if (cmd != at && at->get_option_no_throw(name) != nullptr) {
        return "option '" + name + "' goes after the command: '" + path + " " + name + "'" + help;
      }
      return "unknown option '" + word + "' for '" + path + "'" +
             did_you_mean(name, option_names(*at)) + help;
    }
    if (!at->get_subcommands({}).empty() && at->get_subcommands().empty()) {
      return "unknown command '" + word + "' for '" + path + "'" +
             did_you_mean(word, command_names(*at)) + help;
    }
    return "unexpected argument '" + word + "' for '" + path + "'" + help;
  }
  return "";
}

// CLI11's messages say what is wrong in its own words ("A subcommand is required" for a
// misspelt command, "1 required INT:INT missing"); these name the word and the help to read.
std::string usage_message(const CLI::App& app, const CLI::ParseError& e) {
  std::string path;
  const CLI::App* at = reached(app, path);
  const std::string help = "; see '" + path + " --help'";
  if (std::string word = unplaced_word(at, path); !word.empty()) return word;
  std::string what = e.what();
  if (what == "A subcommand is required") return "'" + path + "' needs a command" + help;
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
    return what.substr(0, what.find(':')) + " needs a value" + help;
  }
  if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr && what.ends_with(" is required")) {
    return "missing " + what.substr(0, what.size() - 12) + help;
  }
  if (dynamic_cast<const CLI::ExcludesError*>(&e) != nullptr) {
    const auto excludes = what.find(" excludes ");
    if (excludes != std::string::npos) {
      return what.substr(0, excludes) + " and " + what.substr(excludes + 10) +
             " cannot be given together" + help;
    }
  }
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
  add_verify_command(app);
  add_site_command(app);
  add_indexer_commands(app);
  add_check_command(app);
  add_demo_command(app);
  add_simulate_command(app);
  add_status_command(app);
  add_pause_commands(app);
  for (CLI::App* cmd : app.get_subcommands({})) {
    if (kKeyCommands.contains(cmd->get_name())) add_key_file_option(*cmd);
  }
}

int run(int argc, char** argv) {
  const StandardOutput output;
  CLI::App app{"Manage site definitions, the site store and access-rate limits", "sitesctl"};
  app.set_version_flag("--version", std::string("sitesctl ") + SITESHELPER_VERSION);
  app.require_subcommand(1);
  const auto formatter = std::make_shared<HelpFormatter>();
  app.formatter(formatter);
  add_commands(app);
  // After the commands, so that only `sitesctl --help` (and the man page) carries it.
  app.footer(std::string(kHelpIntro) + "\n\n" + commands_section(app, *formatter) + "\n" +
             kHelpFooter);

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
