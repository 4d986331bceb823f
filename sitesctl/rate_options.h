// The rate-limit choices that check, status and simulate share: --backend, which overrides
// RATE_LIMIT_BACKEND for one run, and the one-time note that counts live only in this run.
#ifndef SITESCTL_RATE_OPTIONS_H_
#define SITESCTL_RATE_OPTIONS_H_

#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include <CLI/CLI.hpp>

#include "app/core/config.h"

namespace sitesctl {

// Registers --backend NAME on `command`, stored in `backend`.
void add_backend_option(CLI::App* command, std::optional<std::string>& backend);

// The tool's settings (load_settings()) with --backend applied, installed as the process's
// settings. Throws CommandError for an unknown backend name.
std::shared_ptr<const siteshelper::core::Settings> settings_with_backend(
    const std::optional<std::string>& backend);

// Says on `err`, once per run, that the counts are kept only by this process.
void note_counts_live_only_in_this_run(std::ostream& err);

}  // namespace sitesctl

#endif  // SITESCTL_RATE_OPTIONS_H_
