// A small pool of connections to the Redis primary, safe for many threads.
//
// Finding the primary: one endpoint is used as it is; with several, the one whose ROLE is
// master; with Sentinels, the address they give for the master name, checked with ROLE. A
// READONLY reply (the node was demoted) or a lost connection makes the pool drop its
// connections and look again, once per operation.
//
// fork(): every operation compares the fork generation with the pool's. A child never uses its
// parent's sockets nor its TLS state: it closes its copies of the sockets, leaves the
// pool (its connections, their TLS sessions and the TLS context) untouched for good, and
// starts a pool of its own.
#ifndef SITESHELPER_HELPER_SITES_RATE_REDIS_REDIS_CLIENT_INTERNAL_H_
#define SITESHELPER_HELPER_SITES_RATE_REDIS_REDIS_CLIENT_INTERNAL_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "app/helper/sites/rate/redis/redis_connection_internal.h"
#include "app/helper/sites/rate/redis/redis_settings.h"
#include "app/helper/sites/rate/redis/redis_url.h"
#include "app/utils/mutex.h"
#include "app/utils/thread_annotations.h"

namespace siteshelper::helper::sites::redis {

inline constexpr std::size_t kMaxPoolSize = 64;

struct RedisClientOptions {
  RedisTarget target;
  std::size_t pool_size = 4;  // 1 to kMaxPoolSize
  RedisTlsOptions tls;        // used when target.tls
};

struct RedisClientCounters {
  std::uint64_t connects = 0;       // connections opened to a primary
  std::uint64_t reconnects = 0;     // dropped connections replaced within an operation
  std::uint64_t rediscoveries = 0;  // READONLY replies or failovers that moved the primary
  std::uint64_t connection_errors = 0;
};

class RedisClient {
 public:
  // Defined in redis_client.cpp.
  struct Pool;
  struct Lease;

  // An operation on one connection; it may send several commands (EVALSHA, then EVAL).
  using Operation = std::function<Reply(RedisConnection&, Deadline)>;

  explicit RedisClient(RedisClientOptions options);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // Runs `operation` on a connection to the primary before `deadline`. Returns the last
  // reply, which may be an error reply; a READONLY reply or a connection found closed
  // before anything was sent makes it retry once on a fresh connection. Throws
  // RedisIoError when no primary answers in time.
  Reply run(const Operation& operation, Deadline deadline);

  RedisClientCounters counters() const;
  const RedisTarget& target() const { return options_.target; }

 private:
  Pool& pool();
  // Closes this process's copies of an inherited pool's sockets and keeps the pool reachable
  // for good: a thread of the parent may have held its mutex at the fork.
  static void abandon(Pool* inherited);
  Lease acquire(Deadline deadline);
  std::unique_ptr<RedisConnection> open_primary(Deadline deadline);
  std::unique_ptr<RedisConnection> open_from_list(Deadline deadline);
  std::unique_ptr<RedisConnection> open_from_sentinels(Deadline deadline);
  // Tries the endpoints from the preferred one on; `open` makes a connection for one.
  std::unique_ptr<RedisConnection> first_answering(
      Deadline deadline, const char* what,
      const std::function<std::unique_ptr<RedisConnection>(const RedisEndpoint&)>& open);
  RedisEndpoint ask_sentinel(const RedisEndpoint& sentinel, Deadline deadline);
  // A connection to `endpoint` with this process's TLS context.
  std::unique_ptr<RedisConnection> connect(const RedisEndpoint& endpoint, Deadline deadline);
  void handshake(RedisConnection& connection, bool must_be_master, Deadline deadline);
  void forget_primary();

  RedisClientOptions options_;
  std::atomic<Pool*> pool_;
  // Index of the endpoint (or Sentinel) that answered last, tried first next time.
  std::atomic<std::size_t> preferred_{0};
  // The primary the Sentinels named last, to count a move.
  utils::Mutex primary_mutex_;
  RedisEndpoint last_primary_ SITES_GUARDED_BY(primary_mutex_);
  std::atomic<std::uint64_t> connects_{0}, reconnects_{0}, rediscoveries_{0}, connection_errors_{0};
};

// A reply's text (status, error or string), empty for other types.
std::string_view reply_text(const redisReply& reply);

}  // namespace siteshelper::helper::sites::redis

#endif  // SITESHELPER_HELPER_SITES_RATE_REDIS_REDIS_CLIENT_INTERNAL_H_
