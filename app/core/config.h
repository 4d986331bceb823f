// Host configuration.
//
// Every setting is read, in this order of precedence, from the environment variable of the
// same name, then from the optional config file, then from the default documented in the
// README. The config file is the file named by SITES_CONFIG_FILE, or else
// $XDG_CONFIG_HOME/sites/sites.env (~/.config/sites/sites.env); it holds NAME=VALUE lines,
// with blank lines and lines starting with '#' ignored.
//
// settings() returns an immutable snapshot. Replacing the settings (set_settings, used by
// tests and tools) publishes a new snapshot atomically: readers that hold the old one keep
// it, so reading settings from several threads needs no lock.
#ifndef APP_CORE_CONFIG_H_
#define APP_CORE_CONFIG_H_

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace app::core {

// The configuration is unusable (an unreadable key file, a malformed config file line).
// Messages name the setting or the file, never a secret's value.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The site definition key is missing or malformed. The message says which setting to fix
// and never contains the key.
class KeyConfigError : public ConfigError {
 public:
  using ConfigError::ConfigError;
};

struct Settings {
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

  // The site definition key: 44 characters of URL-safe Base64 text. Throws KeyConfigError
  // when no key is configured or the configured one is malformed.
  const std::string& site_definition_key() const;
  // Sets the key from its text, checking its form (KeyConfigError when malformed).
  void set_site_definition_key(std::string key, std::string source);
  // Marks the key as unusable; site_definition_key() then throws KeyConfigError(why).
  void set_key_problem(std::string why);

  // Reads the environment, the config file and the defaults. Throws ConfigError.
  static Settings load();

 private:
  std::string key_;
  std::string key_problem_;  // why no usable key is configured
};

// The process's current settings, loaded on first use (thread-safe).
std::shared_ptr<const Settings> settings();
// Replaces the process's settings.
void set_settings(Settings settings);

// True when `key` is 44 characters of URL-safe Base64 that decode to 32 bytes.
bool is_well_formed_key(std::string_view key) noexcept;

}  // namespace app::core

#endif  // APP_CORE_CONFIG_H_
