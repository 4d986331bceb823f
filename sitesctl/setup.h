// The settings the tool runs with, the key it seals and opens with, and the data directory
// `init` and `demo` make.
//
// No command but `init` and `demo` makes anything on its own: a read-only command on a fresh
// account reads nothing that is not there and writes nothing. `init` makes the data directory
// (CONFIG_DIR, by default $XDG_DATA_HOME/sites, else ~/.local/share/sites; mode 0700) with
//   site_definition.key      a new key (mode 0600)
//   sites/                   where the site definition file goes (INNER_CONFIG_PATH/sites)
// and with --samples also
//   sites/user.sites.bin     the sample definitions built into the tool, sealed with it
//   user.db                  a site store holding the sample site records
// `demo` makes the same sample setup when nothing is configured and the default directory
// does not exist yet. A directory made whole appears whole or not at all: it is assembled
// under a temporary name beside it and renamed into place.
#ifndef SITESCTL_SETUP_H_
#define SITESCTL_SETUP_H_

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "app/core/config.h"
#include "app/core/security.h"
#include "app/helper/sites/sites_helper.h"
#include "app/utils/value/value.h"

namespace sitesctl {

// Adds --key-file FILE to `cmd`: the key to seal or open site definition files with, instead
// of the configured one. Every command that opens or seals such a file has it.
void add_key_file_option(CLI::App& cmd);

// Loads the settings (once a process), applies --key-file, shows the config file's warnings,
// installs them as the process's settings and returns them. Throws CommandError for an
// unusable configuration.
std::shared_ptr<const siteshelper::core::Settings> load_settings();

// The configured key; a CommandError that says how to configure one when there is none.
const std::string& site_definition_key();

// Where the key came from, for messages: "--key-file (PATH)", "SITE_DEFINITION_KEY"...
std::string key_source();

// INNER_CONFIG_PATH/sites/user.sites.bin, the file the helper reads.
std::filesystem::path definitions_path();

// CONFIG_DIR/user.db. Read-only commands look before they open it, as opening makes it.
std::filesystem::path site_store_path();
bool site_store_exists();

// The error a wrong key gives: the file, what decrypt said, and the key's source.
[[noreturn]] void throw_wrong_key(const std::filesystem::path& file, const std::string& what);

// Runs `open`, which reads the site definition file, and turns a wrong key into a
// CommandError naming the file and the key's source (never the key).
template <typename Open>
auto opening_definitions(const std::filesystem::path& file, Open&& open) -> decltype(open()) {
  try {
    return open();
  } catch (const siteshelper::core::InvalidToken& e) {
    // The helper's error names the file its own way; the tool's messages lead with it.
    throw_wrong_key(file, e.token_message());
  }
}

// The process's helper for a read-only command, or nullptr when there is no site store
// yet: opening one makes the file, and without it there are no records to merge or limit.
// Warns on stderr about that and about a missing site definition file, after which every
// indexer is empty and every check refused; the behaviour stays the helper's.
siteshelper::helper::sites::SitesHelper* open_helper();

// The definition the helper would hold for `domain` (a normalised domain), from the
// configured site definition file; none when there is no file, no key or no such definition.
// A file that cannot be opened is warned about and treated as holding none.
std::optional<siteshelper::utils::Value> held_definition(const std::string& domain);

// The normalised form of a domain the user gave, when it differs from what was typed (a URL,
// other case): for "did you mean" hints. Empty when it is the same or not a domain at all.
std::string suggested_domain(const std::string& typed);

// The default data directory, or nothing when neither XDG_DATA_HOME (absolute) nor HOME is set.
std::optional<std::filesystem::path> default_data_dir();

// The sample definitions built into the tool, as the top-level dict of a definition file.
siteshelper::utils::Value sample_definitions();

// What `init` makes in the data directory.
enum class Contents { kKeyOnly, kSamples };

// `init`: makes settings.CONFIG_DIR with a new key (and with kSamples the sample definitions,
// sealed with it, and a site store holding the sample records). A directory that does not
// exist is made whole or not at all; in an existing one, nothing already there is replaced.
// Returns a description of what was made.
std::string initialise(const siteshelper::core::Settings& settings, Contents contents);

// Makes the sample setup for `demo` when nothing is configured and the default data
// directory does not exist yet; says so on stderr.
void ensure_demo_setup();

}  // namespace sitesctl

#endif  // SITESCTL_SETUP_H_
