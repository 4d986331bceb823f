#include "app/helper/sites/rate/rate_store_factory.h"

#include <utility>

#include "app/helper/sites/rate/memory_rate_store.h"
#include "app/helper/sites/rate/redis/redis_rate_store.h"
#include "app/helper/sites/rate/sqlite_rate_store.h"
#include "app/utils/mutex.h"

namespace siteshelper::helper::sites {
namespace {

struct RedisHook {
  utils::Mutex mutex;
  RedisStoreFactory factory SITES_GUARDED_BY(mutex);
};

RedisHook& redis_hook() {
  static RedisHook hook;
  return hook;
}

std::shared_ptr<RateStateStore> make_redis_store(const core::Settings& settings) {
  RedisStoreFactory factory;
  {
    RedisHook& hook = redis_hook();
    utils::MutexLock lock(hook.mutex);
    factory = hook.factory;
  }
  if (factory) return factory(settings);
  return std::make_shared<RedisRateStore>(redis_options_from(settings));
}

}  // namespace

void set_redis_store_factory(RedisStoreFactory factory) {
  RedisHook& hook = redis_hook();
  utils::MutexLock lock(hook.mutex);
  hook.factory = std::move(factory);
}

std::shared_ptr<RateStateStore> make_rate_store(const core::Settings& settings,
                                                core::RateLimitBackend backend) {
  switch (backend) {
    case core::RateLimitBackend::memory:
      return std::make_shared<MemoryRateStore>();
    case core::RateLimitBackend::sqlite:
      return std::make_shared<SqliteRateStore>(settings.rate_limit_sqlite_file(),
                                               settings.RATE_LIMIT_TIMEOUT_MS);
    case core::RateLimitBackend::redis:
      return make_redis_store(settings);
  }
  throw core::ConfigError("RATE_LIMIT_BACKEND: unknown backend");
}

std::shared_ptr<RateStateStore> make_rate_store(const core::Settings& settings) {
  if (settings.RATE_LIMIT_BACKEND == core::RateLimitBackend::memory) return nullptr;
  return make_rate_store(settings, settings.RATE_LIMIT_BACKEND);
}

}  // namespace siteshelper::helper::sites
