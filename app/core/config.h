// Host configuration.
//
// Every setting is read, in this order of precedence, from the environment variable of the
// same name, then from the optional config file, then from the default documented in the
// README; the key settings follow the same order (a key in the environment beats a key file
// named in the config file). The config file is the file named by SITES_CONFIG_FILE, which
// must then exist, or else $XDG_CONFIG_HOME/sites/sites.env (~/.config/sites/sites.env) if it
// exists; it holds NAME=VALUE lines, with blank lines and lines starting with '#' ignored.
// A name in it that no setting reads is reported in Settings::warnings with its line. For
// the RATE_LIMIT_* settings an empty value counts as unset; a value they do not accept is a
// ConfigError naming the setting and the value. An integer setting is plain decimal, as the
// tool's integer options take it: no '+', no leading zero, and no white space around it in the
// environment (a config file line drops the white space around every value).
//
// settings() returns an immutable snapshot. Replacing the settings (set_settings, used by
// tests and tools) publishes a new snapshot atomically: readers that hold the old one keep
// it, so reading settings from several threads needs no lock.
#ifndef SITESHELPER_CORE_CONFIG_H_
#define SITESHELPER_CORE_CONFIG_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/utils/error.h"
#include "app/utils/export.h"

namespace siteshelper::core {

// The configuration is unusable (an unreadable key file, a malformed config file line).
// Messages name the setting or the file, never a secret's value.
class SITESHELPER_EXPORT ConfigError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// The site definition key is missing or malformed. The message says which setting to fix
// and never contains the key.
class SITESHELPER_EXPORT KeyConfigError : public ConfigError {
 public:
  using ConfigError::ConfigError;
};

// Where the rate limiters keep their state (RATE_LIMIT_BACKEND): each limiter in its own
// process, an SQLite file shared by the processes of one machine, or a Redis server.
enum class RateLimitBackend { memory, sqlite, redis };

// The largest site definition file read by default (SITE_DEFINITION_MAX_BYTES raises it):
// about fifteen times the token of a catalogue of 10,000 real-sized definitions (16 MiB), so
// that no real catalogue meets it, while /dev/zero or a huge sparse file named by mistake is
// refused before it takes memory.
inline constexpr std::int64_t kDefaultSiteDefinitionMaxBytes = std::int64_t{256} << 20;
// What a check answers while the shared store is unreachable (RATE_LIMIT_ON_ERROR).
enum class RateLimitOnError { local, open, closed, raise };
// Whose clock the shared store judges by (RATE_LIMIT_CLOCK).
enum class RateLimitClock { server, client };

// The Redis settings' defaults, which the Redis store's own options start from too.
inline constexpr const char* kDefaultRateLimitRedisUrl = "redis://127.0.0.1:6379/0";
inline constexpr const char* kDefaultRateLimitNamespace = "siteshelper";
inline constexpr int kDefaultRateLimitTimeoutMs = 100;
// The longest RATE_LIMIT_TIMEOUT_MS accepted, wherever a timeout is given.
inline constexpr int kMaxRateLimitTimeoutMs = 60'000;

struct SITESHELPER_EXPORT Settings {
  // The host's inner configuration directory; the site definition file is
  // INNER_CONFIG_PATH/sites/user.sites.bin.
  std::filesystem::path INNER_CONFIG_PATH;
  // The default user agent for sites whose definition and record give none; may be empty.
  std::string USER_AGENT;
  // The user's data directory, which holds the site store (user.db).
  std::filesystem::path CONFIG_DIR;
  // Where the key was configured, for messages: "SITE_DEFINITION_KEY_FILE (<path>)",
  // "SITE_DEFINITION_KEY", or empty when no key is configured.
  std::string key_source;

  // Rate limit state; see the README's section on shared limits. Defaults keep every
  // limiter's state in its own process.
  RateLimitBackend RATE_LIMIT_BACKEND = RateLimitBackend::memory;
  // The sqlite backend's file; empty: CONFIG_DIR/ratelimit.db.
  std::filesystem::path RATE_LIMIT_SQLITE_PATH;
  // redis://[user@]host:port/db or unix:///path (several separated by commas).
  std::string RATE_LIMIT_REDIS_URL = kDefaultRateLimitRedisUrl;
  // A file holding the Redis password; empty: none.
  std::filesystem::path RATE_LIMIT_REDIS_PASSWORD_FILE;
  // TLS (rediss:// URLs): the CA file or directory that vouches for the server (empty: the
  // system's store), the client's certificate and key files (empty: none), and the name the
  // server's certificate must hold (empty: the host in the URL).
  std::filesystem::path RATE_LIMIT_REDIS_TLS_CA_FILE;
  std::filesystem::path RATE_LIMIT_REDIS_TLS_CA_DIR;
  std::filesystem::path RATE_LIMIT_REDIS_TLS_CERT_FILE;
  std::filesystem::path RATE_LIMIT_REDIS_TLS_KEY_FILE;
  std::string RATE_LIMIT_REDIS_TLS_SERVER_NAME;
  // Keeps the keys of two deployments on one Redis apart.
  std::string RATE_LIMIT_NAMESPACE = kDefaultRateLimitNamespace;
  RateLimitOnError RATE_LIMIT_ON_ERROR = RateLimitOnError::local;
  // Deadline of one call to the shared store, connecting included, in milliseconds (1 to
  // 60000).
  int RATE_LIMIT_TIMEOUT_MS = kDefaultRateLimitTimeoutMs;
  RateLimitClock RATE_LIMIT_CLOCK = RateLimitClock::server;
  // How a site's repeated pauses grow: the n-th since a reset lasts at least
  // FIRST * FACTOR^(n-1) seconds, at most MAX. FIRST 0 (the default): each lasts as asked.
  std::int64_t RATE_LIMIT_PAUSE_FIRST_SECONDS = 0;
  std::int64_t RATE_LIMIT_PAUSE_FACTOR = 2;
  std::int64_t RATE_LIMIT_PAUSE_MAX_SECONDS = 3600;
  // The sqlite file the backend uses: RATE_LIMIT_SQLITE_PATH, else CONFIG_DIR/ratelimit.db.
  std::filesystem::path rate_limit_sqlite_file() const;

  // Where each setting read came from, in the order read: what `sitesctl config` shows.
  struct Origin {
    std::string name;
    std::string value;   // the effective text; empty for a secret (see `secret`)
    std::string source;  // "environment", "<config file> line <n>", "default" or "unset"
    bool secret = false;
  };
  std::vector<Origin> origins;
  // The config file read, and whether it existed (a default path may be absent).
  std::filesystem::path config_file;
  bool config_file_found = false;
  // Problems that leave the settings usable (an unknown name in the config file); the
  // library writes no log, so a tool shows them.
  std::vector<std::string> warnings;

  // The largest site definition file read, in bytes (1 or more); a larger one is refused
  // before it is read.
  std::int64_t SITE_DEFINITION_MAX_BYTES = kDefaultSiteDefinitionMaxBytes;
  // The minisign public key the site definition file must be signed with (its signature in
  // FILE.minisig); empty: the file is not signed.
  std::filesystem::path SITE_DEFINITION_PUBKEY_FILE;
  // Where the highest signed serial accepted per key is kept; empty: CONFIG_DIR/serials.
  std::filesystem::path SITE_DEFINITION_SERIAL_DIR;
  std::filesystem::path site_definition_serial_dir() const;
  // How often get_indexers() and get_indexer() look whether the site definition file was
  // replaced, in seconds; 0 (CATALOGUE_RELOAD=off): never.
  std::int64_t CATALOGUE_RELOAD = 0;

  // The site definition key: 44 characters of URL-safe Base64 text. Throws KeyConfigError
  // when no key is configured or the configured one is malformed.
  const std::string& site_definition_key() const;
  // Sets the key from its text, checking its form (KeyConfigError when malformed).
  void set_site_definition_key(std::string key, std::string source);
  // Marks the key as unusable; site_definition_key() then throws KeyConfigError(why).
  void set_key_problem(std::string why);
  // Takes the key from a file (trimmed), recording `source` as its origin; an unreadable or
  // malformed file makes the key unusable with a message naming `source`.
  void set_key_from_file(const std::filesystem::path& file, std::string source);

  // Reads the environment, the config file and the defaults. Throws ConfigError.
  static Settings load();

 private:
  std::string key_;
  std::string key_problem_;  // why no usable key is configured
};

// The process's current settings, loaded on first use (thread-safe).
SITESHELPER_EXPORT std::shared_ptr<const Settings> settings();
// Replaces the process's settings.
SITESHELPER_EXPORT void set_settings(Settings settings);

// The settings' names for the values above ("memory", "local", "server", ...).
SITESHELPER_EXPORT const char* to_string(RateLimitBackend value) noexcept;
SITESHELPER_EXPORT const char* to_string(RateLimitOnError value) noexcept;
SITESHELPER_EXPORT const char* to_string(RateLimitClock value) noexcept;
// The values from their names; ConfigError naming `setting`, the text given and the
// accepted names when `text` is none of them.
SITESHELPER_EXPORT RateLimitBackend
parse_rate_limit_backend(std::string_view text, std::string_view setting = "RATE_LIMIT_BACKEND");
SITESHELPER_EXPORT RateLimitOnError
parse_rate_limit_on_error(std::string_view text, std::string_view setting = "RATE_LIMIT_ON_ERROR");
SITESHELPER_EXPORT RateLimitClock
parse_rate_limit_clock(std::string_view text, std::string_view setting = "RATE_LIMIT_CLOCK");
// A deadline in milliseconds, 1 to 60000, in plain decimal as every integer setting is written
// (digits alone, as the tool's integer options take them); ConfigError otherwise.
SITESHELPER_EXPORT int parse_rate_limit_timeout_ms(
    std::string_view text, std::string_view setting = "RATE_LIMIT_TIMEOUT_MS");
// One of the pause escalation's settings (RATE_LIMIT_PAUSE_FIRST_SECONDS, _FACTOR,
// _MAX_SECONDS) from its text, checked and stored in `settings`, for every source of settings
// (the library's own and a host's settings object); ConfigError naming it when out of range.
// False, and nothing changed, for a name that is none of the three.
SITESHELPER_EXPORT bool set_pause_escalation_setting(Settings& settings, std::string_view name,
                                                     std::string_view text);
// CATALOGUE_RELOAD: "off" (0), or seconds from 1 to kMaxCatalogueReloadSeconds in plain
// decimal; ConfigError otherwise.
inline constexpr std::int64_t kMaxCatalogueReloadSeconds = 86400;
SITESHELPER_EXPORT std::int64_t parse_catalogue_reload(std::string_view text);

// A Redis URL (RATE_LIMIT_REDIS_URL) as it may be shown: a password in its user info
// ("user:password@") becomes "***". Everything between the scheme and the URL's last '@'
// counts as user info, which is wider than the URL reader's authority: a password holding an
// unescaped '/' or ',' that the reader refuses is hidden all the same. Here, below the
// settings, so that every display of them (the settings' origins, `sitesctl config`) goes
// through it whether or not a Redis store is ever built.
SITESHELPER_EXPORT std::string redacted_redis_url(std::string_view url);

// True when `key` is 44 characters of URL-safe Base64 that decode to 32 bytes, with nothing
// around them. Defined beside the key's parser in security.cpp, so that a key accepted here is
// one decrypt() accepts.
SITESHELPER_EXPORT bool is_well_formed_key(std::string_view key) noexcept;

}  // namespace siteshelper::core

#endif  // SITESHELPER_CORE_CONFIG_H_
