/*
 * Turns the settings' backend choice into a state store. The memory and sqlite stores are built
 * directly, while the redis path first looks for a factory installed by the host and falls back to
 * the built-in store. That factory sits in one mutex-guarded slot for the whole process, so
 * installing one affects only stores made afterwards.
 */
#include "app/helper/sites/rate/rate_store_factory.h"

#include <string>
#include <string_view>
#include <utility>

#include "app/helper/sites/rate/memory_rate_store.h"
#include "app/helper/sites/rate/redis/redis_rate_store.h"
#include "app/helper/sites/rate/redis/redis_url.h"
#include "app/helper/sites/rate/sqlite_rate_store.h"
#include "app/utils/mutex.h"
#include "app/utils/terminal_text.h"

namespace siteshelper::helper::sites {
namespace {

struct RedisHook {
  utils::Mutex mutex;
  RedisStoreFactory factory SITES_GUARDED_BY(mutex);
};

RedisHook& redis_hook() {
  // Built on the first call, which C++ makes thread-safe, so a factory can be installed even
  // during static initialization.
  static RedisHook hook;
  return hook;
}

// The URL reader's error, for a URL that came from the settings: which setting, and its
// value with any password hidden, so that a user can find the line to mend.
void check_redis_url(const std::string& url) {
  constexpr std::string_view kReaderPrefix = "redis URL: ";
  try {
    // Parsed only for its error; the result is dropped. A message "redis URL: X" comes out as the
    // setting's name, the redacted URL, then X.
    redis::parse_redis_url(url);
  } catch (const redis::RedisConfigError& e) {
    std::string_view what = e.what();
    if (what.starts_with(kReaderPrefix)) what.remove_prefix(kReaderPrefix.size());
    throw redis::RedisConfigError("RATE_LIMIT_REDIS_URL " +
                                  utils::quoted_text(core::redacted_redis_url(url)) + ": " +
                                  std::string(what));
  }
}

std::shared_ptr<RateStateStore> make_redis_store(const core::Settings& settings) {
  RedisStoreFactory factory;
  {
    RedisHook& hook = redis_hook();
    utils::MutexLock lock(hook.mutex);
    // Copied so that the factory runs with the mutex released: it may be slow, or call
    // set_redis_store_factory() itself, without blocking or deadlocking.
    factory = hook.factory;
  }
  // An installed factory skips the URL check below, and its result is returned as it is, even
  // null.
  if (factory) return factory(settings);
  check_redis_url(settings.RATE_LIMIT_REDIS_URL);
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
  // Reached only by a value outside the enumerators above, such as one cast from an integer.
  throw core::ConfigError("RATE_LIMIT_BACKEND: unknown backend");
}

std::shared_ptr<RateStateStore> make_rate_store(const core::Settings& settings) {
  if (settings.RATE_LIMIT_BACKEND == core::RateLimitBackend::memory) return nullptr;
  return make_rate_store(settings, settings.RATE_LIMIT_BACKEND);
}

}  // namespace siteshelper::helper::sites
