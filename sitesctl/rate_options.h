// The rate-limit choices that check, status and simulate share: --backend, which overrides
// RATE_LIMIT_BACKEND for one run, the one-time note that counts live only in this run, and
// what the user is told when the shared store did not answer.
#ifndef SITESCTL_RATE_OPTIONS_H_
#define SITESCTL_RATE_OPTIONS_H_

#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include <CLI/CLI.hpp>

#include "app/core/config.h"
#include "app/helper/sites/sites_helper.h"

namespace sitesctl {

// Registers --backend NAME on `command`, stored in `backend`.
void add_backend_option(CLI::App* command, std::optional<std::string>& backend);

// The tool's settings (load_settings()) with --backend applied, installed as the process's
// settings. Throws CommandError for an unknown backend name.
std::shared_ptr<const siteshelper::core::Settings> settings_with_backend(
    const std::optional<std::string>& backend);

// Says on `err`, once per run, that the counts are kept only by this process.
void note_counts_live_only_in_this_run(std::ostream& err);

// Where the shared store of `settings` lives, for messages: "the redis rate limit store at
// URL" (never a password), "the sqlite rate limit store at PATH".
std::string shared_store_name(const siteshelper::core::Settings& settings);

// After a command's checks or status reads: when the shared store failed during them, warns
// once on stderr with the store, its last error and what RATE_LIMIT_ON_ERROR answered
// instead, and returns true. A store that answered every call returns false.
bool warn_if_store_failed(const siteshelper::helper::sites::SitesHelper& helper);

// The CommandError for RATE_LIMIT_ON_ERROR=raise, which stops the command at the first check
// the store could not answer; `status` is the exit status.
[[noreturn]] void throw_store_failed(const siteshelper::helper::sites::SitesHelper& helper,
                                     int status);

}  // namespace sitesctl

#endif  // SITESCTL_RATE_OPTIONS_H_
