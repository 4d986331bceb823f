/*
 * Applies --backend to the settings and words what the user is told about the rate limit store.
 * settings_with_backend() loads the settings, replaces them for the whole process when the option
 * was given, and then checks the sqlite directory, so it belongs before the store is opened.
 * failure_text() reads the process's settings again and so names the backend in force.
 * warn_if_store_failed() and throw_store_failed() share that text and differ in whether the
 * command goes on.
 */
#include "rate_options.h"

#include <filesystem>
#include <iostream>
#include <system_error>

#include "commands.h"
#include "setup.h"
#include "terminal_text.h"

namespace sitesctl {
namespace {

using siteshelper::core::RateLimitOnError;
using siteshelper::core::Settings;
using siteshelper::helper::sites::RateStoreCondition;
using siteshelper::helper::sites::SitesHelper;

// The URL as `sitesctl config` shows it: a password in its user info is left out there.
std::string shown_redis_url(const Settings& settings) {
  // An origin that is absent or empty falls through to the built-in default.
  for (const Settings::Origin& origin : settings.origins) {
    if (origin.name == "RATE_LIMIT_REDIS_URL" && !origin.value.empty()) return origin.value;
  }
  return Settings{}.RATE_LIMIT_REDIS_URL;  // the default, which has none
}

// What the policy made of the checks the store could not answer.
const char* policy_answer(RateLimitOnError policy) {
  // raise has no answer to describe: failure_text() words that case itself and does not call this
  // function for it.
  switch (policy) {
    case RateLimitOnError::local:
      return "this run's own counts only, shared with no other process";
    case RateLimitOnError::open:
      return "every check allowed and no visit counted";
    case RateLimitOnError::closed:
      return "every check refused";
    case RateLimitOnError::raise:
      break;
  }
  return "";
}

// Builds one sentence from the store's name, its last error if there is one, and the policy. With
// open it ends "; answered by RATE_LIMIT_ON_ERROR=open: every check allowed and no visit counted".
std::string failure_text(const SitesHelper& helper) {
  const RateStoreCondition condition = helper.rate_store_condition();
  const auto settings = siteshelper::core::settings();
  return shared_store_name(*settings) + " did not answer" +
         (condition.last_error.empty() ? std::string() : " (" + condition.last_error + ")") +
         (settings->RATE_LIMIT_ON_ERROR == RateLimitOnError::raise
              ? std::string("; RATE_LIMIT_ON_ERROR=raise: no answer is given without it")
              : std::string("; answered by RATE_LIMIT_ON_ERROR=") +
                    to_string(settings->RATE_LIMIT_ON_ERROR) + ": " +
                    policy_answer(settings->RATE_LIMIT_ON_ERROR));
}

// Opening the SQLite store would make the directories its path names; a mistyped path would
// leave a chain of them behind. The store goes only into a directory that exists.
void require_sqlite_store_directory(const Settings& settings) {
  if (settings.RATE_LIMIT_BACKEND != siteshelper::core::RateLimitBackend::sqlite) return;
  const std::filesystem::path file = settings.rate_limit_sqlite_file();
  // A bare file name such as "rates.db" has an empty parent path, which stands for the current
  // directory.
  const std::filesystem::path dir = file.parent_path().empty() ? "." : file.parent_path();
  // The error_code overload keeps a failed lookup from throwing, and lets the message tell a
  // directory that cannot be read from one that does not exist.
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return;
  // Names the setting the user has to correct: without an explicit sqlite path, the file's place
  // comes from CONFIG_DIR.
  const char* setting =
      settings.RATE_LIMIT_SQLITE_PATH.empty() ? "CONFIG_DIR" : "RATE_LIMIT_SQLITE_PATH";
  throw CommandError("the sqlite rate limit store " + quoted_text(file.string()) +
                     " cannot be made: its directory " + quoted_text(dir.string()) +
                     (ec && ec != std::errc::no_such_file_or_directory
                          ? " cannot be read: " + ec.message()
                          : std::string(" does not exist")) +
                     " (check " + setting + ")");
}

}  // namespace

void add_backend_option(CLI::App* command, std::optional<std::string>& backend) {
  command->add_option("--backend", backend,
                      "Where the rate limits' counts live: memory (this run only), sqlite "
                      "(shared by this machine's processes) or redis; overrides "
                      "RATE_LIMIT_BACKEND");
}

std::shared_ptr<const siteshelper::core::Settings> settings_with_backend(
    const std::optional<std::string>& backend) {
  std::shared_ptr<const siteshelper::core::Settings> settings = load_settings();
  if (backend) {
    // The loaded settings are shared and const, so the override goes into a copy that is then
    // installed. An unknown name throws before that, leaving the installed settings as they were.
    siteshelper::core::Settings changed = *settings;
    try {
      changed.RATE_LIMIT_BACKEND =
          siteshelper::core::parse_rate_limit_backend(*backend, "--backend");
    } catch (const siteshelper::core::ConfigError& e) {
      throw UsageError(e.what());
    }
    siteshelper::core::set_settings(changed);
    settings = siteshelper::core::settings();
  }
  // Checked without --backend too, since RATE_LIMIT_BACKEND alone can choose sqlite.
  require_sqlite_store_directory(*settings);
  return settings;
}

void note_counts_live_only_in_this_run(std::ostream& err) {
  static bool said = false;
  if (said) return;
  said = true;
  err << "sitesctl: note: rate limit counts live only in this run (RATE_LIMIT_BACKEND=memory); "
         "use --backend sqlite, or set RATE_LIMIT_BACKEND, to keep them between runs\n";
}

std::string shared_store_name(const Settings& settings) {
  // The memory backend has no place to name, so it gives just "the memory rate limit store".
  const std::string backend = to_string(settings.RATE_LIMIT_BACKEND);
  std::string where;
  if (settings.RATE_LIMIT_BACKEND == siteshelper::core::RateLimitBackend::redis) {
    where = shown_redis_url(settings);
  } else if (settings.RATE_LIMIT_BACKEND == siteshelper::core::RateLimitBackend::sqlite) {
    where = settings.rate_limit_sqlite_file().string();
  }
  return "the " + backend + " rate limit store" +
         (where.empty() ? "" : " at " + quoted_text(where));
}

bool warn_if_store_failed(const SitesHelper& helper) {
  const RateStoreCondition condition = helper.rate_store_condition();
  // A store that is not shared gives no warning, whatever its counters say. For a shared one, a
  // single failure or fallback is enough.
  if (!condition.shared || (condition.failures == 0 && condition.fallbacks == 0)) return false;
  warn(failure_text(helper));
  return true;
}

void throw_store_failed(const SitesHelper& helper, int status) {
  throw CommandError(failure_text(helper), status);
}

}  // namespace sitesctl
