#include "app/core/config.h"

#include <openssl/crypto.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <map>
#include <new>
#include <set>
#include <sstream>
#include <utility>

#include "app/utils/file_util.h"
#include "app/utils/mutex.h"
#include "app/utils/string_utils.h"
#include "app/utils/terminal_text.h"

namespace siteshelper::core {
namespace {

constexpr std::size_t kMaxConfigFileBytes = 1 << 20;
constexpr std::size_t kMaxKeyFileBytes = 4096;
constexpr const char* kDefaultUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0 Safari/537.36";

using utils::trim_ascii_space;

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::filesystem::path home_dir() {
  if (auto home = env("HOME"); home && !home->empty()) return *home;
  return ".";
}

std::filesystem::path xdg_dir(const char* variable, const char* fallback) {
  // XDG: a relative value is invalid and must be ignored.
  if (auto dir = env(variable); dir && std::filesystem::path(*dir).is_absolute()) return *dir;
  return home_dir() / fallback;
}

// The config file and whether it was named: a named file must exist, the default one may not.
std::pair<std::filesystem::path, bool> config_file_path() {
  if (auto file = env("SITES_CONFIG_FILE"); file && !file->empty()) return {*file, true};
  return {xdg_dir("XDG_CONFIG_HOME", ".config") / "sites" / "sites.env", false};
}

std::string read_small_file(const std::filesystem::path& path, std::size_t limit,
                            const char* what) {
  try {
    return utils::read_regular_file(path, what, limit).data;
  } catch (const utils::FileReadError& e) {
    throw ConfigError(std::string("cannot read ") + what + " " + utils::quoted_text(path.string()) +
                      ": " + e.reason());
  }
}

struct FileEntry {
  std::string value;
  int line = 0;
};
using FileEntries = std::map<std::string, FileEntry, std::less<>>;

// NAME=VALUE lines, each optionally after "export "; the value may be wrapped in one pair of double
// or single quotes. A name given twice keeps its last value, as a shell would.
FileEntries parse_config_file(const std::filesystem::path& path) {
  FileEntries values;
  std::istringstream lines(read_small_file(path, kMaxConfigFileBytes, "config file"));
  std::string raw;
  for (int number = 1; std::getline(lines, raw); ++number) {
    std::string_view line = trim_ascii_space(raw);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || trim_ascii_space(line.substr(0, eq)).empty()) {
      throw ConfigError("config file " + path.string() + " line " + std::to_string(number) +
                        ": expected NAME=VALUE");
    }
    std::string_view value = trim_ascii_space(line.substr(eq + 1));
    std::string_view name = trim_ascii_space(line.substr(0, eq));
    // A file written to be sourced by a shell too marks its lines "export NAME=VALUE".
    if (name.starts_with("export") && name.size() > 6 && (name[6] == ' ' || name[6] == '\t')) {
      name = trim_ascii_space(name.substr(6));
    }
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    values[std::string(name)] = {std::string(value), number};
  }
  return values;
}

// The text of a loaded setting that was not given, as its default would be written; empty
// for a setting whose default is to have none (RATE_LIMIT_REDIS_PASSWORD_FILE).
std::string default_text(const Settings& s, std::string_view name) {
  if (name == "SITE_DEFINITION_MAX_BYTES") return std::to_string(s.SITE_DEFINITION_MAX_BYTES);
  if (name == "SITE_DEFINITION_SERIAL_DIR") {
    return s.CONFIG_DIR.empty() ? std::string() : s.site_definition_serial_dir().string();
  }
  if (name == "CATALOGUE_RELOAD") return "off";
  if (name == "RATE_LIMIT_BACKEND") return to_string(s.RATE_LIMIT_BACKEND);
  if (name == "RATE_LIMIT_SQLITE_PATH") {
    return s.CONFIG_DIR.empty() ? std::string() : s.rate_limit_sqlite_file().string();
  }
  if (name == "RATE_LIMIT_REDIS_URL") return s.RATE_LIMIT_REDIS_URL;
  if (name == "RATE_LIMIT_NAMESPACE") return s.RATE_LIMIT_NAMESPACE;
  if (name == "RATE_LIMIT_ON_ERROR") return to_string(s.RATE_LIMIT_ON_ERROR);
  if (name == "RATE_LIMIT_TIMEOUT_MS") return std::to_string(s.RATE_LIMIT_TIMEOUT_MS);
  if (name == "RATE_LIMIT_CLOCK") return to_string(s.RATE_LIMIT_CLOCK);
  if (name == "RATE_LIMIT_PAUSE_FIRST_SECONDS") {
    return std::to_string(s.RATE_LIMIT_PAUSE_FIRST_SECONDS);
  }
  if (name == "RATE_LIMIT_PAUSE_FACTOR") return std::to_string(s.RATE_LIMIT_PAUSE_FACTOR);
  if (name == "RATE_LIMIT_PAUSE_MAX_SECONDS") return std::to_string(s.RATE_LIMIT_PAUSE_MAX_SECONDS);
  return {};
}

// Where a default comes from, when it is not a constant.
std::string default_source(std::string_view name) {
  if (name == "RATE_LIMIT_SQLITE_PATH") return "default (CONFIG_DIR/ratelimit.db)";
  if (name == "RATE_LIMIT_REDIS_PASSWORD_FILE") return "default (none: no password)";
  if (name == "SITE_DEFINITION_PUBKEY_FILE") return "default (none: the file is not signed)";
  if (name == "SITE_DEFINITION_SERIAL_DIR") return "default (CONFIG_DIR/serials)";
  if (name == "RATE_LIMIT_REDIS_TLS_CA_FILE" || name == "RATE_LIMIT_REDIS_TLS_CA_DIR") {
    return "default (none: the system's CA store)";
  }
  if (name == "RATE_LIMIT_REDIS_TLS_CERT_FILE" || name == "RATE_LIMIT_REDIS_TLS_KEY_FILE") {
    return "default (none: no client certificate)";
  }
  if (name == "RATE_LIMIT_REDIS_TLS_SERVER_NAME") return "default (none: the URL's host)";
  return "default";
}

// The environment over the config file. Every setting is read through get(), so that its
// origin is recorded for `sitesctl config` and unknown names in the file can be told.
class Source {
 public:
  Source(std::filesystem::path path, FileEntries file)
      : path_(std::move(path)), file_(std::move(file)) {}

  std::optional<std::string> from_env(const char* name) const {
    if (read_.emplace(name).second) order_.emplace_back(name);
    return env(name);
  }
  std::optional<std::string> from_file(const char* name) const {
    read_.emplace(name);
    if (auto it = file_.find(name); it != file_.end()) return it->second.value;
    return std::nullopt;
  }
  std::string where(const char* name) const {
    if (env(name)) return "environment";
    if (auto it = file_.find(name); it != file_.end()) {
      return path_.string() + " line " + std::to_string(it->second.line);
    }
    return "unset";
  }

  std::optional<std::string> get(const char* name) const {
    if (auto value = from_env(name)) return value;
    return from_file(name);
  }
  // get(), recording the effective value and where it came from.
  std::string get_or(Settings& s, const char* name, std::string fallback) const {
    if (auto value = get(name)) {
      s.origins.push_back({name, *value, where(name)});
      return *value;
    }
    s.origins.push_back({name, fallback, "default"});
    return fallback;
  }

  // Origins for the settings read with get() alone, once `s` holds what was loaded: a
  // setting not given shows the default in effect, as it would be written.
  void record_other_origins(Settings& s) const {
    std::set<std::string, std::less<>> recorded;
    for (const auto& origin : s.origins) recorded.insert(origin.name);
    for (const std::string& name : order_) {
      if (recorded.contains(name)) continue;
      std::optional<std::string> value = get(name.c_str());
      const bool given = value.has_value();
      if (!given) value = default_text(s, name);
      if (name == "RATE_LIMIT_REDIS_URL") value = redacted_redis_url(*value);
      s.origins.push_back({name, *value, given ? where(name.c_str()) : default_source(name)});
    }
  }

  std::vector<std::string> unknown_names() const {
    std::vector<std::string> warnings;
    for (const auto& [name, entry] : file_) {
      if (read_.contains(name)) continue;
      warnings.push_back("config file " + path_.string() + " line " + std::to_string(entry.line) +
                         ": unknown setting " + name + " (ignored)");
    }
    return warnings;
  }

 private:
  std::filesystem::path path_;
  FileEntries file_;
  mutable std::set<std::string, std::less<>> read_;
  mutable std::vector<std::string> order_;  // as first read
};

// The key settings in the order they win: a layer (environment, then config file) with a
// key file or a key beats every later layer; within a layer a key file is preferred, as
// unlike the environment it is not inherited by every child process nor shown by ps.
void load_key(Settings& s, const Source& source) {
  constexpr const char* kFile = "SITE_DEFINITION_KEY_FILE";
  constexpr const char* kKeyName = "SITE_DEFINITION_KEY";
  using Lookup = std::optional<std::string> (Source::*)(const char*) const;
  for (Lookup layer : {&Source::from_env, &Source::from_file}) {
    const std::optional<std::string> file = (source.*layer)(kFile);
    const std::optional<std::string> key = (source.*layer)(kKeyName);
    if (file && !file->empty()) {
      s.origins.push_back({kFile, *file, source.where(kFile)});
      s.set_key_from_file(*file, std::string(kFile) + " (" + *file + ")");
      return;
    }
    if (key && !key->empty()) {
      s.origins.push_back({kKeyName, "", source.where(kKeyName), true});
      s.set_site_definition_key(std::string(trim_ascii_space(*key)), kKeyName);
      return;
    }
  }
  const auto fallback = s.CONFIG_DIR / "site_definition.key";
  std::error_code ec;
  if (!std::filesystem::exists(fallback, ec)) {
    s.origins.push_back({kFile, "", "unset"});
    return;
  }
  s.origins.push_back({kFile, fallback.string(), "default (CONFIG_DIR/site_definition.key)"});
  s.set_key_from_file(fallback, std::string(kFile) + " (" + fallback.string() + ")");
}

template <typename Enum>
struct Choice {
  const char* name;
  Enum value;
};

constexpr std::array<Choice<RateLimitBackend>, 3> kBackends = {{
    {"memory", RateLimitBackend::memory},
    {"sqlite", RateLimitBackend::sqlite},
    {"redis", RateLimitBackend::redis},
}};
constexpr std::array<Choice<RateLimitOnError>, 4> kOnError = {{
    {"local", RateLimitOnError::local},
    {"open", RateLimitOnError::open},
    {"closed", RateLimitOnError::closed},
    {"raise", RateLimitOnError::raise},
}};
constexpr std::array<Choice<RateLimitClock>, 2> kClocks = {{
    {"server", RateLimitClock::server},
    {"client", RateLimitClock::client},
}};
template <typename Enum, std::size_t N>
Enum parse_choice(const std::array<Choice<Enum>, N>& choices, std::string_view text,
                  std::string_view setting) {
  std::string names;
  for (const auto& choice : choices) {
    if (text == choice.name) return choice.value;
    names += names.empty() ? "" : ", ";
    names += choice.name;
  }
  throw ConfigError(std::string(setting) + ": expected one of " + names + ", got " +
                    utils::quoted_text(text));
}

template <typename Enum, std::size_t N>
const char* name_of(const std::array<Choice<Enum>, N>& choices, Enum value) noexcept {
  for (const auto& choice : choices) {
    if (choice.value == value) return choice.name;
  }
  return "";
}

// An empty value counts as unset, as shells often export empty variables, and so does one of
// white space alone. A text setting drops the white space around its value.
std::optional<std::string> rate_setting(const Source& source, const char* name) {
  std::optional<std::string> value = source.get(name);
  if (!value) return std::nullopt;
  std::string_view text = trim_ascii_space(*value);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// The one reader of integer settings: the value as given, in the plain decimal the tool's
// integer options take (white space around it is refused, as there), from `min` to `max`.
std::int64_t parse_int_setting(std::string_view text, std::string_view setting, std::int64_t min,
                               std::int64_t max, std::string_view unit) {
  const std::optional<std::int64_t> value = utils::read_decimal_int64(text);
  if (!value || *value < min || *value > max) {
    throw ConfigError(std::string(setting) + ": expected whole " + std::string(unit) + " from " +
                      std::to_string(min) + " to " + std::to_string(max) + ", got " +
                      utils::quoted_text(text));
  }
  return *value;
}

// An integer setting; unset when empty or white space alone, as rate_setting() has it.
std::optional<std::string> int_setting(const Source& source, const char* name) {
  std::optional<std::string> value = source.get(name);
  if (!value || trim_ascii_space(*value).empty()) return std::nullopt;
  return value;
}

void load_limit_settings(Settings& s, const Source& source) {
  constexpr const char* kMaxBytes = "SITE_DEFINITION_MAX_BYTES";
  if (auto v = int_setting(source, kMaxBytes)) {
    s.SITE_DEFINITION_MAX_BYTES =
        parse_int_setting(*v, kMaxBytes, 1, std::numeric_limits<std::int64_t>::max(), "bytes");
  }
}

void load_catalogue_settings(Settings& s, const Source& source) {
  if (auto v = rate_setting(source, "SITE_DEFINITION_PUBKEY_FILE")) {
    s.SITE_DEFINITION_PUBKEY_FILE = *v;
  }
  if (auto v = rate_setting(source, "SITE_DEFINITION_SERIAL_DIR")) {
    s.SITE_DEFINITION_SERIAL_DIR = *v;
  }
  if (auto v = int_setting(source, "CATALOGUE_RELOAD")) {
    s.CATALOGUE_RELOAD = parse_catalogue_reload(*v);
  }
}

void load_rate_limit_settings(Settings& s, const Source& source) {
  if (auto v = rate_setting(source, "RATE_LIMIT_BACKEND")) {
    s.RATE_LIMIT_BACKEND = parse_rate_limit_backend(*v);
  }
  if (auto v = rate_setting(source, "RATE_LIMIT_SQLITE_PATH")) s.RATE_LIMIT_SQLITE_PATH = *v;
  if (auto v = rate_setting(source, "RATE_LIMIT_REDIS_URL")) s.RATE_LIMIT_REDIS_URL = *v;
  if (auto v = rate_setting(source, "RATE_LIMIT_REDIS_PASSWORD_FILE")) {
    s.RATE_LIMIT_REDIS_PASSWORD_FILE = *v;
  }
  using PathSetting = std::filesystem::path Settings::*;
  for (const auto& [name, field] :
       {std::pair<const char*, PathSetting>{"RATE_LIMIT_REDIS_TLS_CA_FILE",
                                            &Settings::RATE_LIMIT_REDIS_TLS_CA_FILE},
        std::pair<const char*, PathSetting>{"RATE_LIMIT_REDIS_TLS_CA_DIR",
                                            &Settings::RATE_LIMIT_REDIS_TLS_CA_DIR},
        std::pair<const char*, PathSetting>{"RATE_LIMIT_REDIS_TLS_CERT_FILE",
                                            &Settings::RATE_LIMIT_REDIS_TLS_CERT_FILE},
        std::pair<const char*, PathSetting>{"RATE_LIMIT_REDIS_TLS_KEY_FILE",
                                            &Settings::RATE_LIMIT_REDIS_TLS_KEY_FILE}}) {
    if (auto v = rate_setting(source, name)) s.*field = *v;
  }
  if (auto v = rate_setting(source, "RATE_LIMIT_REDIS_TLS_SERVER_NAME")) {
    s.RATE_LIMIT_REDIS_TLS_SERVER_NAME = *v;
  }
  if (auto v = rate_setting(source, "RATE_LIMIT_NAMESPACE")) s.RATE_LIMIT_NAMESPACE = *v;
  if (auto v = rate_setting(source, "RATE_LIMIT_ON_ERROR")) {
    s.RATE_LIMIT_ON_ERROR = parse_rate_limit_on_error(*v);
  }
  if (auto v = int_setting(source, "RATE_LIMIT_TIMEOUT_MS")) {
    s.RATE_LIMIT_TIMEOUT_MS = parse_rate_limit_timeout_ms(*v);
  }
  if (auto v = rate_setting(source, "RATE_LIMIT_CLOCK")) {
    s.RATE_LIMIT_CLOCK = parse_rate_limit_clock(*v);
  }
  for (const char* name : {"RATE_LIMIT_PAUSE_FIRST_SECONDS", "RATE_LIMIT_PAUSE_FACTOR",
                           "RATE_LIMIT_PAUSE_MAX_SECONDS"}) {
    if (auto v = int_setting(source, name)) set_pause_escalation_setting(s, name, *v);
  }
}

// The process's settings, under a fork-safe lock (std::atomic<std::shared_ptr> locks with a
// bit of its own, which a child after fork() could inherit taken).
struct Current {
  utils::Mutex mutex;
  std::shared_ptr<const Settings> settings SITES_GUARDED_BY(mutex);
  utils::Mutex load_mutex;  // orders first loads, so that a process reads its settings once
};

Current& current() {
  static Current slot;
  return slot;
}

std::shared_ptr<const Settings> current_settings() {
  Current& slot = current();
  utils::MutexLock lock(slot.mutex);
  // After a fork() that caught set_settings() half-way: read again as at the first call.
  if (lock.held_at_fork()) new (&slot.settings) std::shared_ptr<const Settings>();
  return slot.settings;
}

void replace_settings(std::shared_ptr<const Settings> settings) {
  Current& slot = current();
  {
    utils::MutexLock lock(slot.mutex);
    static_cast<void>(lock.held_at_fork());  // replaced whole anyway
    slot.settings.swap(settings);
  }
  // The replaced settings go here, outside the lock.
}

}  // namespace

// Everything before the last '@' after the scheme counts as user info, as the URL reader
// takes it.
std::string redacted_redis_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  const auto at = url.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  // Without a scheme before it (a URL typed without "redis://"), what comes before the '@'
  // may still be a password: none of it is shown.
  if (scheme_end == std::string_view::npos || at < scheme_end) {
    return "***" + std::string(url.substr(at));
  }
  const std::size_t info_start = scheme_end + 3;
  const auto colon = url.substr(info_start, at - info_start).find(':');
  if (colon == std::string_view::npos) return std::string(url);  // a user name alone
  return std::string(url.substr(0, info_start + colon + 1)) + "***" + std::string(url.substr(at));
}

const char* to_string(RateLimitBackend value) noexcept { return name_of(kBackends, value); }
const char* to_string(RateLimitOnError value) noexcept { return name_of(kOnError, value); }
const char* to_string(RateLimitClock value) noexcept { return name_of(kClocks, value); }

RateLimitBackend parse_rate_limit_backend(std::string_view text, std::string_view setting) {
  return parse_choice(kBackends, text, setting);
}
RateLimitOnError parse_rate_limit_on_error(std::string_view text, std::string_view setting) {
  return parse_choice(kOnError, text, setting);
}
RateLimitClock parse_rate_limit_clock(std::string_view text, std::string_view setting) {
  return parse_choice(kClocks, text, setting);
}

int parse_rate_limit_timeout_ms(std::string_view text, std::string_view setting) {
  return static_cast<int>(
      parse_int_setting(text, setting, 1, kMaxRateLimitTimeoutMs, "milliseconds"));
}

bool set_pause_escalation_setting(Settings& settings, std::string_view name,
                                  std::string_view text) {
  // A year is longer than any site asks to be left alone.
  constexpr std::int64_t kMaxPauseSeconds = 366LL * 24 * 3600;
  if (name == "RATE_LIMIT_PAUSE_FIRST_SECONDS") {
    settings.RATE_LIMIT_PAUSE_FIRST_SECONDS =
        parse_int_setting(text, name, 0, kMaxPauseSeconds, "seconds");
  } else if (name == "RATE_LIMIT_PAUSE_FACTOR") {
    settings.RATE_LIMIT_PAUSE_FACTOR = parse_int_setting(text, name, 1, 100, "times");
  } else if (name == "RATE_LIMIT_PAUSE_MAX_SECONDS") {
    settings.RATE_LIMIT_PAUSE_MAX_SECONDS =
        parse_int_setting(text, name, 1, kMaxPauseSeconds, "seconds");
  } else {
    return false;
  }
  return true;
}

std::int64_t parse_catalogue_reload(std::string_view text) {
  if (trim_ascii_space(text) == "off") return 0;
  return parse_int_setting(text, "CATALOGUE_RELOAD", 1, kMaxCatalogueReloadSeconds,
                           "seconds (or off)");
}

std::filesystem::path Settings::site_definition_serial_dir() const {
  if (!SITE_DEFINITION_SERIAL_DIR.empty()) return SITE_DEFINITION_SERIAL_DIR;
  if (CONFIG_DIR.empty()) {
    throw ConfigError(
        "neither SITE_DEFINITION_SERIAL_DIR nor CONFIG_DIR is set; one of them names where "
        "the serials of signed site definition files are kept");
  }
  return CONFIG_DIR / "serials";
}

std::filesystem::path Settings::rate_limit_sqlite_file() const {
  if (!RATE_LIMIT_SQLITE_PATH.empty()) return RATE_LIMIT_SQLITE_PATH;
  if (CONFIG_DIR.empty()) {
    throw ConfigError(
        "neither RATE_LIMIT_SQLITE_PATH nor CONFIG_DIR is set; one of them names where the "
        "sqlite rate limit file lives");
  }
  return CONFIG_DIR / "ratelimit.db";
}

const std::string& Settings::site_definition_key() const {
  if (!key_problem_.empty()) throw KeyConfigError(key_problem_);
  return key_;
}

void Settings::set_site_definition_key(std::string key, std::string source) {
  key_source = std::move(source);
  key_.clear();
  if (key.empty()) {
    key_problem_ = key_source.empty()
                       ? "no site definition key is configured: set SITE_DEFINITION_KEY_FILE to "
                         "a file holding the key (or SITE_DEFINITION_KEY)"
                       : "the site definition key from " + key_source + " is empty";
  } else if (!is_well_formed_key(key)) {
    key_problem_ = "the site definition key from " + key_source +
                   " is malformed: expected 44 characters of URL-safe Base64 encoding 32 bytes";
  } else {
    key_ = std::move(key);
    key_problem_.clear();
  }
}

void Settings::set_key_problem(std::string why) {
  key_.clear();
  key_problem_ = std::move(why);
}

void Settings::set_key_from_file(const std::filesystem::path& file, std::string source) {
  std::string text;
  try {
    text = read_small_file(file, kMaxKeyFileBytes, "key file");
  } catch (const ConfigError& e) {
    key_source = std::move(source);
    set_key_problem(std::string("the site definition key is unusable: ") + e.what());
    return;
  }
  set_site_definition_key(std::string(trim_ascii_space(text)), std::move(source));
  OPENSSL_cleanse(text.data(), text.size());
}

Settings Settings::load() {
  Settings s;
  const auto [path, named] = config_file_path();
  std::error_code ec;
  s.config_file = path;
  s.config_file_found = std::filesystem::exists(path, ec);
  if (named && !s.config_file_found) {
    throw ConfigError("config file " + path.string() + " (named by SITES_CONFIG_FILE) " +
                      (ec ? "cannot be read: " + ec.message() : "does not exist"));
  }
  const Source source(path, s.config_file_found ? parse_config_file(path) : FileEntries{});
  s.origins.push_back({"SITES_CONFIG_FILE", path.string(),
                       std::string(named ? "environment" : "default") +
                           (s.config_file_found ? "" : " (no such file: nothing read)")});
  s.CONFIG_DIR =
      source.get_or(s, "CONFIG_DIR", (xdg_dir("XDG_DATA_HOME", ".local/share") / "sites").string());
  s.INNER_CONFIG_PATH = source.get_or(s, "INNER_CONFIG_PATH", s.CONFIG_DIR.string());
  s.USER_AGENT = source.get_or(s, "USER_AGENT", kDefaultUserAgent);
  s.set_site_definition_key({}, {});
  load_key(s, source);
  load_limit_settings(s, source);
  load_catalogue_settings(s, source);
  load_rate_limit_settings(s, source);
  source.record_other_origins(s);
  s.warnings = source.unknown_names();
  return s;
}

std::shared_ptr<const Settings> settings() {
  if (auto s = current_settings()) return s;
  utils::MutexLock lock(current().load_mutex);
  if (auto s = current_settings()) return s;
  auto loaded = std::make_shared<const Settings>(Settings::load());
  replace_settings(loaded);
  return loaded;
}

void set_settings(Settings settings) {
  replace_settings(std::make_shared<const Settings>(std::move(settings)));
}

}  // namespace siteshelper::core
