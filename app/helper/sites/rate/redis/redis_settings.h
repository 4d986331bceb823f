// The Redis store's settings: what a store is built from, read from the settings in one place.
// Their defaults are the settings' own (app/core/config.h), so a store built without settings
// and one built from default settings are the same store.
#ifndef SITESHELPER_HELPER_SITES_RATE_REDIS_REDIS_SETTINGS_H_
#define SITESHELPER_HELPER_SITES_RATE_REDIS_REDIS_SETTINGS_H_

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "app/core/config.h"

namespace siteshelper::helper::sites {

// How a TLS connection (rediss://) proves the server: its certificate must chain to the CA
// file or directory given, else to the system's store, and name the server (the URL's host,
// or server_name when set). A client certificate and its key are sent when given.
struct RedisTlsOptions {
  std::filesystem::path ca_file;
  std::filesystem::path ca_dir;
  std::filesystem::path cert_file;
  std::filesystem::path key_file;  // PEM, not encrypted
  std::string server_name;         // the name checked and sent (SNI); empty: each host's own
};

struct RedisRateStoreOptions {
  std::string url = core::kDefaultRateLimitRedisUrl;
  // Replaces a password in the URL when set.
  std::optional<std::string> password;
  std::string key_namespace = core::kDefaultRateLimitNamespace;
  // The whole of one call: waiting for a pooled connection, connecting, the script.
  std::chrono::milliseconds timeout{core::kDefaultRateLimitTimeoutMs};
  std::size_t pool_size = 4;
  RedisTlsOptions tls;
};

// The options the settings describe: RATE_LIMIT_REDIS_URL, RATE_LIMIT_REDIS_PASSWORD_FILE
// (the file's text without one trailing newline; it replaces a password in the URL; a file
// every user can read is refused),
// RATE_LIMIT_NAMESPACE, RATE_LIMIT_TIMEOUT_MS and the RATE_LIMIT_REDIS_TLS_* files and server
// name. Throws core::ConfigError.
RedisRateStoreOptions redis_options_from(const core::Settings& settings);

}  // namespace siteshelper::helper::sites

#endif  // SITESHELPER_HELPER_SITES_RATE_REDIS_REDIS_SETTINGS_H_
