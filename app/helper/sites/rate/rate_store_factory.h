// Makes the state store that the settings choose (RATE_LIMIT_BACKEND and the settings of that
// backend).
//
// The Redis store is the built-in RedisRateStore unless a host installs a factory of its own
// with set_redis_store_factory() before the first helper is built.
#ifndef SITESHELPER_HELPER_SITES_RATE_RATE_STORE_FACTORY_H_
#define SITESHELPER_HELPER_SITES_RATE_RATE_STORE_FACTORY_H_

#include <functional>
#include <memory>

#include "app/core/config.h"
#include "app/helper/sites/rate/rate_store.h"

namespace siteshelper::helper::sites {

// The store of the settings' RATE_LIMIT_BACKEND; null for "memory", where each limiter keeps
// its own state. Throws core::ConfigError for settings the backend cannot use, and whatever
// the backend throws when it cannot be set up.
std::shared_ptr<RateStateStore> make_rate_store(const core::Settings& settings);
// The store of `backend`, with the settings' other values; "memory" gives a MemoryRateStore.
// For tools that run a trace through whichever backend a user names.
std::shared_ptr<RateStateStore> make_rate_store(const core::Settings& settings,
                                                core::RateLimitBackend backend);

// Builds a Redis store from the settings (RATE_LIMIT_REDIS_URL, RATE_LIMIT_REDIS_PASSWORD_FILE,
// RATE_LIMIT_NAMESPACE, RATE_LIMIT_TIMEOUT_MS).
using RedisStoreFactory =
    std::function<std::shared_ptr<RateStateStore>(const core::Settings& settings)>;
// Installs (or, with an empty function, removes) the Redis store's factory. Thread-safe.
void set_redis_store_factory(RedisStoreFactory factory);

}  // namespace siteshelper::helper::sites

#endif  // SITESHELPER_HELPER_SITES_RATE_RATE_STORE_FACTORY_H_
