// The state store on Redis, for limits that hold across processes and machines.
//
// One key per site, "<namespace>:rl:v1:{<domain>}" (the domain is the key's cluster hash
// tag; a state under the earlier name without the braces is still read), holding the last
// allowed visit and the count of the run. Each check is one atomic Lua script (EVALSHA,
// EVAL after NOSCRIPT) that applies decide() (rate_rules.h) to the stored state with the
// limits of the request; a refused check writes nothing, and a written key expires once it
// can no longer change an answer. The clock is the server's TIME unless the request asks for
// the client's.
//
// Connections: redis://, redis-sentinel://, redis-cluster:// and unix:// URLs, and rediss...
// for TLS (redis/redis_url.h), a small pool safe for many threads (one per cluster primary),
// one deadline for the whole of a check, no SIGPIPE, close-on-exec sockets, and a child after
// fork() connects afresh. See the README, "The Redis store".
#ifndef SITESHELPER_HELPER_SITES_RATE_REDIS_REDIS_RATE_STORE_H_
#define SITESHELPER_HELPER_SITES_RATE_REDIS_REDIS_RATE_STORE_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/helper/sites/rate/rate_store.h"
#include "app/helper/sites/rate/redis/redis_settings.h"

namespace siteshelper::helper::sites {

// More than RateStoreCounters tells, for tests and benchmarks.
struct RedisStoreCounters {
  std::uint64_t calls = 0;
  std::uint64_t failures = 0;
  std::uint64_t script_reloads = 0;
  std::uint64_t connects = 0;
  std::uint64_t reconnects = 0;
  std::uint64_t rediscoveries = 0;  // the primary moved (READONLY, failover)
};

// Longest domain and namespace accepted as parts of a key.
inline constexpr std::size_t kMaxRedisDomainBytes = 4096;
inline constexpr std::size_t kMaxRedisNamespaceBytes = 128;

class RedisRateStore final : public RateStateStore {
 public:
  // Checks the options (core::ConfigError naming what is wrong, never a password); connects
  // on first use.
  explicit RedisRateStore(const RedisRateStoreOptions& options);
  ~RedisRateStore() override;
  RedisRateStore(const RedisRateStore&) = delete;
  RedisRateStore& operator=(const RedisRateStore&) = delete;

  // Throw RateStoreUnavailable when no primary answers within the timeout or the server
  // answers with an error, and std::invalid_argument for a domain longer than
  // kMaxRedisDomainBytes or a clock reading or floor that is not finite.
  RateReply check(const RateRequest& request) override;
  RateReply peek(const RateRequest& request) override;
  PenaltyResult penalize(const PenaltyRequest& request) override;
  void reset(std::string_view domain) override;
  std::string_view backend() const noexcept override { return "redis"; }
  bool shared() const noexcept override { return true; }
  RateStoreCounters counters() const override;

  // One PING round trip to the primary through the pool, within the timeout: a health probe
  // for hosts, and the baseline the benchmarks hold a check against. Throws
  // RateStoreUnavailable.
  void ping();

  RedisStoreCounters redis_counters() const;
  // The endpoints or Sentinels and the database, for status output; never the password.
  std::string describe() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace siteshelper::helper::sites

#endif  // SITESHELPER_HELPER_SITES_RATE_REDIS_REDIS_RATE_STORE_H_
