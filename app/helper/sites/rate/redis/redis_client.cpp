#include "app/helper/sites/rate/redis/redis_client_internal.h"

#include <unistd.h>

#include <array>
#include <charconv>
#include <condition_variable>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace siteshelper::helper::sites::redis {

struct RedisClient::Pool {
  // Reads the TLS files when `options` want TLS: RedisConfigError.
  explicit Pool(const RedisClientOptions& options)
      : capacity(options.pool_size),
        tls(options.target.tls ? std::make_unique<TlsContext>(options.tls) : nullptr) {
    for (auto& fd : fds) fd.store(-1, std::memory_order_relaxed);
  }

  // The process that made the pool, told from its children by utils::fork_generation(),
  // which costs no system call (getpid() is one, twice an operation).
  const std::uint32_t forks = utils::fork_generation();
  const std::size_t capacity;
  // This process's TLS context; a child makes its own with its own pool.
  const std::unique_ptr<TlsContext> tls;
  utils::Mutex mutex;
  std::condition_variable freed;
  struct Idle {
    std::unique_ptr<RedisConnection> connection;
    std::uint64_t generation;
    std::size_t slot;
  };
  std::vector<Idle> idle SITES_GUARDED_BY(mutex);
  std::array<bool, kMaxPoolSize> used SITES_GUARDED_BY(mutex){};  // slots taken
  std::uint64_t generation SITES_GUARDED_BY(mutex) = 0;           // bumped when the primary moves
  // The sockets of every open connection, readable without the mutex: a child after
  // fork() closes them even when a thread of the parent held the mutex at the fork.
  std::array<std::atomic<int>, kMaxPoolSize> fds;
  Pool* next_abandoned = nullptr;
};

namespace {

// Pools left behind by fork() in a child. They cannot be destroyed (a thread that no longer
// exists may have held their mutex), so they stay reachable from here for good.
std::atomic<RedisClient::Pool*>* abandoned_pools() {
  static std::atomic<RedisClient::Pool*> head{nullptr};
  return &head;
}

Reply send(RedisConnection& connection, std::initializer_list<std::string_view> argv,
           Deadline deadline) {
  return connection.command(std::span<const std::string_view>(argv.begin(), argv.size()), deadline);
}

}  // namespace

std::string_view reply_text(const redisReply& reply) {
  if (reply.type == REDIS_REPLY_STRING || reply.type == REDIS_REPLY_STATUS ||
      reply.type == REDIS_REPLY_ERROR) {
    return std::string_view(reply.str, reply.len);
  }
  return {};
}

struct RedisClient::Lease {
  Pool* pool = nullptr;
  std::unique_ptr<RedisConnection> connection;
  std::uint64_t generation = 0;
  std::size_t slot = 0;
  bool reused = false;

  Lease() = default;
  Lease(Lease&& other) noexcept
      : pool(std::exchange(other.pool, nullptr)),
        connection(std::move(other.connection)),
        generation(other.generation),
        slot(other.slot),
        reused(other.reused) {}
  Lease& operator=(Lease&& other) noexcept {
    give_back(false);
    pool = std::exchange(other.pool, nullptr);
    connection = std::move(other.connection);
    generation = other.generation;
    slot = other.slot;
    reused = other.reused;
    return *this;
  }
  ~Lease() { give_back(false); }

  // Returns the connection to the pool when `keep`, else closes it and frees its slot.
  void give_back(bool keep) {
    if (pool == nullptr) return;
    Pool* p = std::exchange(pool, nullptr);
    if (p->forks != utils::fork_generation()) {
      // fork() happened while this lease was out; the child's pool is another one.
      (void)connection.release();
      return;
    }
    std::unique_ptr<RedisConnection> closing;  // closed once the lock is let go
    {
      utils::MutexLock lock(p->mutex);
      if (keep && connection && generation == p->generation) {
        p->idle.push_back({std::move(connection), generation, slot});
      } else {
        p->fds[slot].store(-1, std::memory_order_release);
        p->used[slot] = false;
        closing = std::move(connection);
      }
    }
    p->freed.notify_one();
  }
};

RedisClient::RedisClient(RedisClientOptions options) : options_(std::move(options)) {
  if (options_.target.endpoints.empty()) {
    throw RedisConfigError("redis: no endpoint configured");
  }
  if (options_.pool_size == 0 || options_.pool_size > kMaxPoolSize) {
    throw RedisConfigError("redis: the pool size must be from 1 to " +
                           std::to_string(kMaxPoolSize));
  }
  pool_.store(new Pool(options_), std::memory_order_release);
}

RedisClient::~RedisClient() {
  Pool* p = pool_.load(std::memory_order_acquire);
  if (p->forks == utils::fork_generation()) {
    delete p;  // closes the idle connections; no lease may be out while the client dies
  } else {
    abandon(p);  // a child that never used the pool it inherited
  }
}

void RedisClient::abandon(Pool* inherited) {
  // close() only drops this process's reference; the parent's connections stay as they are.
  for (auto& fd : inherited->fds) {
    const int old = fd.exchange(-1);
    if (old >= 0) ::close(old);
  }
  auto* head = abandoned_pools();
  inherited->next_abandoned = head->load();
  while (!head->compare_exchange_weak(inherited->next_abandoned, inherited)) {
  }
}

RedisClient::Pool& RedisClient::pool() {
  Pool* current = pool_.load(std::memory_order_acquire);
  if (current->forks == utils::fork_generation()) return *current;
  // First use in a child after fork(): leave the inherited pool and its sockets, start afresh.
  Pool* fresh = nullptr;
  try {
    fresh = new Pool(options_);
  } catch (const RedisConfigError& e) {
    // The TLS files were read when the client was made; gone or changed since.
    throw RedisIoError(RedisIoError::Kind::other, e.what());
  }
  if (pool_.compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) {
    abandon(current);
    return *fresh;
  }
  delete fresh;  // another thread of the child won
  return *current;
}

// Gives `lease` an idle connection that is still good, or else a free slot to connect in;
// connections that cannot be used any more go to `dropped`. False when all slots are busy.
namespace {

bool take(RedisClient::Pool& p, RedisClient::Lease& lease,
          std::vector<std::unique_ptr<RedisConnection>>& dropped) SITES_REQUIRES(p.mutex) {
  while (!p.idle.empty()) {
    RedisClient::Pool::Idle idle = std::move(p.idle.back());
    p.idle.pop_back();
    if (idle.generation == p.generation && idle.connection->still_open()) {
      lease.pool = &p;
      lease.connection = std::move(idle.connection);
      lease.generation = idle.generation;
      lease.slot = idle.slot;
      lease.reused = true;
      return true;
    }
    // Made for an older primary, or closed by the server (a restart).
    p.fds[idle.slot].store(-1, std::memory_order_release);
    p.used[idle.slot] = false;
    dropped.push_back(std::move(idle.connection));
  }
  for (std::size_t slot = 0; slot < p.capacity; ++slot) {
    if (p.used[slot]) continue;
    p.used[slot] = true;
    lease.pool = &p;
    lease.slot = slot;
    lease.generation = p.generation;
    return true;
  }
  return false;
}

}  // namespace

RedisClient::Lease RedisClient::acquire(Deadline deadline) {
  Pool& p = pool();
  std::vector<std::unique_ptr<RedisConnection>> dropped;  // closed after the lock is let go
  Lease lease;
  {
    utils::MutexLock lock(p.mutex);
    const bool ready = lock.wait_until(
        p.freed, deadline, [&]() SITES_REQUIRES(p.mutex) { return take(p, lease, dropped); });
    if (!ready) {
      throw RedisIoError(RedisIoError::Kind::timeout,
                         "redis: timed out waiting for a free connection");
    }
  }
  reconnects_.fetch_add(dropped.size(), std::memory_order_relaxed);
  if (lease.connection) return lease;
  // Connect outside the lock; the slot is ours, and the lease frees it if this throws.
  lease.connection = open_primary(deadline);
  p.fds[lease.slot].store(lease.connection->fd(), std::memory_order_release);
  connects_.fetch_add(1, std::memory_order_relaxed);
  return lease;
}

void RedisClient::handshake(RedisConnection& connection, bool must_be_master, Deadline deadline) {
  const RedisTarget& t = options_.target;
  const std::string where = "redis at " + connection.endpoint().describe() + ": ";
  if (t.has_password) {
    Reply reply = t.user.empty() ? send(connection, {"AUTH", t.password}, deadline)
                                 : send(connection, {"AUTH", t.user, t.password}, deadline);
    // The server's error text names the failure, never the password sent.
    if (reply->type == REDIS_REPLY_ERROR) {
      throw RedisIoError(RedisIoError::Kind::other,
                         where + "authentication failed: " + std::string(reply_text(*reply)));
    }
  }
  if (t.db != 0) {
    const std::string db = std::to_string(t.db);
    Reply reply = send(connection, {"SELECT", db}, deadline);
    if (reply->type == REDIS_REPLY_ERROR) {
      throw RedisIoError(RedisIoError::Kind::other, where + "cannot select database " + db + ": " +
                                                        std::string(reply_text(*reply)));
    }
  }
  if (must_be_master) {
    Reply reply = send(connection, {"ROLE"}, deadline);
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements == 0 ||
        reply_text(*reply->element[0]) != "master") {
      throw RedisIoError(RedisIoError::Kind::other, where + "not the primary");
    }
  }
}

std::unique_ptr<RedisConnection> RedisClient::connect(const RedisEndpoint& endpoint,
                                                      Deadline deadline) {
  return std::make_unique<RedisConnection>(endpoint, deadline, pool().tls.get());
}

std::unique_ptr<RedisConnection> RedisClient::open_primary(Deadline deadline) {
  if (options_.target.uses_sentinel()) return open_from_sentinels(deadline);
  if (options_.target.endpoints.size() == 1) {
    auto connection = connect(options_.target.endpoints[0], deadline);
    handshake(*connection, false, deadline);
    return connection;
  }
  return open_from_list(deadline);
}

std::unique_ptr<RedisConnection> RedisClient::first_answering(
    Deadline deadline, const char* what,
    const std::function<std::unique_ptr<RedisConnection>(const RedisEndpoint&)>& open) {
  const auto& endpoints = options_.target.endpoints;
  const std::size_t first = preferred_.load(std::memory_order_relaxed) % endpoints.size();
  std::string errors;
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    const std::size_t index = (first + i) % endpoints.size();
    try {
      auto connection = open(endpoints[index]);
      handshake(*connection, true, deadline);
      if (index != first) rediscoveries_.fetch_add(1, std::memory_order_relaxed);
      preferred_.store(index, std::memory_order_relaxed);
      return connection;
    } catch (const RedisIoError& e) {
      // Out of time: the other endpoints could not be tried anyway.
      if (e.kind() == RedisIoError::Kind::timeout) throw;
      errors += errors.empty() ? "" : "; ";
      errors += e.what();
    }
  }
  throw RedisIoError(RedisIoError::Kind::closed,
                     std::string("redis: no primary found") + what + " (" + errors + ")");
}

std::unique_ptr<RedisConnection> RedisClient::open_from_list(Deadline deadline) {
  return first_answering(deadline, "", [this, deadline](const RedisEndpoint& endpoint) {
    return connect(endpoint, deadline);
  });
}

RedisEndpoint RedisClient::ask_sentinel(const RedisEndpoint& sentinel_endpoint, Deadline deadline) {
  const std::string& name = options_.target.master_name;
  const std::string who = "sentinel " + sentinel_endpoint.describe();
  RedisConnection sentinel(sentinel_endpoint, deadline, pool().tls.get());
  Reply reply = send(sentinel, {"SENTINEL", "get-master-addr-by-name", name}, deadline);
  if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2 ||
      reply->element[0]->type != REDIS_REPLY_STRING ||
      reply->element[1]->type != REDIS_REPLY_STRING) {
    throw RedisIoError(RedisIoError::Kind::other, who + " does not know master " + name);
  }
  RedisEndpoint primary;
  primary.tls = options_.target.tls;
  primary.host = std::string(reply_text(*reply->element[0]));
  const std::string_view port = reply_text(*reply->element[1]);
  unsigned value = 0;
  const auto parsed = std::from_chars(port.data(), port.data() + port.size(), value);
  if (parsed.ec != std::errc() || parsed.ptr != port.data() + port.size() || value == 0 ||
      value > 65535 || primary.host.empty()) {
    throw RedisIoError(RedisIoError::Kind::other, who + " gave a bad address for " + name);
  }
  primary.port = static_cast<std::uint16_t>(value);
  {
    utils::MutexLock lock(primary_mutex_);
    // After a fork() that caught it half-written, the last primary is forgotten (and left as
    // it is).
    if (lock.held_at_fork()) new (&last_primary_) RedisEndpoint();
    if (!last_primary_.host.empty() && !(last_primary_ == primary)) {
      rediscoveries_.fetch_add(1, std::memory_order_relaxed);
    }
    last_primary_ = primary;
  }
  return primary;
}

std::unique_ptr<RedisConnection> RedisClient::open_from_sentinels(Deadline deadline) {
  return first_answering(deadline, " through the sentinels",
                         [this, deadline](const RedisEndpoint& sentinel) {
                           return connect(ask_sentinel(sentinel, deadline), deadline);
                         });
}

void RedisClient::forget_primary() {
  Pool& p = pool();
  {
    utils::MutexLock lock(p.mutex);
    ++p.generation;
  }
  rediscoveries_.fetch_add(1, std::memory_order_relaxed);
  // Start the search at the next endpoint: the one that answered READONLY is a replica now.
  preferred_.fetch_add(1, std::memory_order_relaxed);
}

Reply RedisClient::run(const Operation& operation, Deadline deadline) {
  for (int attempt = 0;; ++attempt) {
    const bool last_attempt = attempt == 1;
    Lease lease;
    try {
      lease = acquire(deadline);
    } catch (const RedisIoError&) {
      connection_errors_.fetch_add(1, std::memory_order_relaxed);
      throw;
    }
    Reply reply;
    try {
      reply = operation(*lease.connection, deadline);
    } catch (const RedisIoError& e) {
      connection_errors_.fetch_add(1, std::memory_order_relaxed);
      lease.give_back(false);
      // A reused connection that the server closed meanwhile (a restart) fails at once
      // with nothing run; try a fresh one. A timeout is not retried: the command may have
      // run, and running a check twice would count a visit twice.
      if (last_attempt || !lease.reused || e.kind() != RedisIoError::Kind::closed) throw;
      reconnects_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    const std::string_view error =
        reply->type == REDIS_REPLY_ERROR ? reply_text(*reply) : std::string_view();
    if (error.starts_with("READONLY") && !last_attempt) {
      // The node was demoted; the script refused at its first write, so nothing ran.
      lease.give_back(false);
      forget_primary();
      continue;
    }
    lease.give_back(!error.starts_with("NOAUTH"));
    return reply;
  }
}

RedisClientCounters RedisClient::counters() const {
  return {connects_.load(std::memory_order_relaxed), reconnects_.load(std::memory_order_relaxed),
          rediscoveries_.load(std::memory_order_relaxed),
          connection_errors_.load(std::memory_order_relaxed)};
}

}  // namespace siteshelper::helper::sites::redis
