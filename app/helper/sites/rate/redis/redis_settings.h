// The Redis store's settings: what a store is built from, read from the settings in one place.
// Their defaults are the settings' own (app/core/config.h), so a store built without settings
// and one built from default settings are the same store.
#ifndef SITESHELPER_HELPER_SITES_RATE_REDIS_REDIS_SETTINGS_H_
#define SITESHELPER_HELPER_SITES_RATE_REDIS_REDIS_SETTINGS_H_

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "app/core/config.h"

namespace siteshelper::helper::sites {

struct RedisRateStoreOptions {
  std::string url = core::kDefaultRateLimitRedisUrl;
  // Replaces a password in the URL when set.
  std::optional<std::string> password;
  std::string key_namespace = core::kDefaultRateLimitNamespace;
  // The whole of one call: waiting for a pooled connection, connecting, the script.
  std::chrono::milliseconds timeout{core::kDefaultRateLimitTimeoutMs};
  std::size_t pool_size = 4;
};

// The options the settings describe: RATE_LIMIT_REDIS_URL, RATE_LIMIT_REDIS_PASSWORD_FILE
// (the file's text without one trailing newline; it replaces a password in the URL; a file
// every user can read is refused),
// RATE_LIMIT_NAMESPACE and RATE_LIMIT_TIMEOUT_MS. Throws core::ConfigError.
RedisRateStoreOptions redis_options_from(const core::Settings& settings);

}  // namespace siteshelper::helper::sites

#endif  // SITESHELPER_HELPER_SITES_RATE_REDIS_REDIS_SETTINGS_H_
