// Rate-limit state on Redis, for limits that hold across processes and machines.
//
// One key per site, "<namespace>:rl:v1:<domain>", holding the last allowed visit and the
// count of the run. Each check is one atomic Lua script (EVALSHA, EVAL after NOSCRIPT) that
// applies the same rules as the in-process limiter to the stored state, with the limits the
// caller sends; a refused check writes nothing, and every written key expires once it can no
// longer change an answer (see docs in the README: Redis store).
//
// The clock is the server's TIME by default, one clock for every machine; with client_clock
// the caller's reading is used (tests, simulations, servers that refuse TIME).
//
// Thread-safe; safe to keep across fork() (a child opens connections of its own).
#ifndef APP_HELPER_SITES_REDIS_RATE_STORE_H_
#define APP_HELPER_SITES_REDIS_RATE_STORE_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace app::helper::sites {

// The store could not answer: no server reachable in time, an error reply, a reply that
// makes no sense. Messages name the server and the failure, never a password.
class RedisStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RedisRateStoreOptions {
  // redis://, redis-sentinel:// or unix:// (see app/helper/sites/redis/redis_url.h).
  std::string url = "redis://127.0.0.1:6379/0";
  // Overrides a password in the URL when set (read from RATE_LIMIT_REDIS_PASSWORD_FILE).
  std::optional<std::string> password;
  std::string key_namespace = "siteshelper";
  // The whole of one check: waiting for a connection, connecting, the script.
  std::chrono::milliseconds timeout{100};
  bool client_clock = false;
  std::size_t pool_size = 4;
};

struct RedisRateLimits {
  std::int64_t limit_interval = 0;
  std::int64_t limit_count = 0;
  std::int64_t limit_seconds = 0;
};

struct RedisRateState {
  double last_visit_time = 0;  // seconds since the epoch; 0: no visit yet
  std::int64_t count = 0;
};

enum class RedisVerdict { allowed, spacing, count };

struct RedisRateResult {
  RedisVerdict verdict = RedisVerdict::allowed;
  // The state after the check: the new visit when allowed, else the last allowed one.
  RedisRateState state;
  double now = 0;  // the clock reading the rules used
};

struct RedisStoreCounters {
  std::uint64_t checks = 0;
  std::uint64_t errors = 0;
  std::uint64_t noscript_reloads = 0;
  std::uint64_t connects = 0;
  std::uint64_t reconnects = 0;
  std::uint64_t rediscoveries = 0;
};

// Longest domain accepted as part of a key.
inline constexpr std::size_t kMaxRedisDomainBytes = 4096;
inline constexpr std::size_t kMaxRedisNamespaceBytes = 128;

class RedisRateStore {
 public:
  // Checks the options (RedisConfigError, a core::ConfigError); connects lazily.
  explicit RedisRateStore(const RedisRateStoreOptions& options);
  ~RedisRateStore();
  RedisRateStore(const RedisRateStore&) = delete;
  RedisRateStore& operator=(const RedisRateStore&) = delete;

  // Applies the rules to the stored state and records an allowed visit. `client_now` is
  // used only with client_clock. `floor`: a state to adopt first when it is newer than the
  // stored one (visits made meanwhile without the store). Throws RedisStoreError, or
  // std::invalid_argument for a domain longer than kMaxRedisDomainBytes or a clock reading
  // that is not finite.
  RedisRateResult check(std::string_view domain, const RedisRateLimits& limits, double client_now,
                        const std::optional<RedisRateState>& floor = {});
  // What a check would answer now, writing nothing.
  RedisRateResult peek(std::string_view domain, const RedisRateLimits& limits, double client_now);

  RedisStoreCounters counters() const;
  // The endpoint list or Sentinels, for status output; never the password.
  std::string describe() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace app::helper::sites

#endif  // APP_HELPER_SITES_REDIS_RATE_STORE_H_
