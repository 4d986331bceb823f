#include "app/helper/sites/rate/redis/redis_cluster_internal.h"

#include <algorithm>
#include <charconv>
#include <thread>

namespace siteshelper::helper::sites::redis {
namespace {

using namespace std::chrono_literals;

// The first pause after TRYAGAIN or CLUSTERDOWN, doubled each time, capped.
constexpr auto kFirstPause = 5ms;
constexpr auto kMaxPause = 100ms;

// CRC-16/XMODEM, the cluster's key hash (polynomial 0x1021, no reflection, start 0).
std::uint16_t crc16(std::string_view data) {
  std::uint16_t crc = 0;
  for (char c : data) {
    crc ^= static_cast<std::uint16_t>(static_cast<unsigned char>(c) << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) != 0 ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                                : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

std::optional<int> parse_int(std::string_view text, int max) {
  int value = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || value < 0 || value > max) {
    return std::nullopt;
  }
  return value;
}

// "host:port", the host possibly an IPv6 address without brackets (as Redis writes it).
std::optional<RedisEndpoint> parse_node(std::string_view text, bool tls) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const auto port = parse_int(text.substr(colon + 1), 65535);
  if (!port || *port == 0) return std::nullopt;
  RedisEndpoint endpoint;
  endpoint.host = std::string(text.substr(0, colon));
  if (endpoint.host.size() > 2 && endpoint.host.front() == '[' && endpoint.host.back() == ']') {
    endpoint.host = endpoint.host.substr(1, endpoint.host.size() - 2);
  }
  endpoint.port = static_cast<std::uint16_t>(*port);
  endpoint.tls = tls;
  return endpoint;
}

bool is_retry_later(std::string_view error) {
  return error.starts_with("TRYAGAIN") || error.starts_with("CLUSTERDOWN");
}

std::string_view error_of(const Reply& reply) {
  return reply->type == REDIS_REPLY_ERROR ? reply_text(*reply) : std::string_view();
}

}  // namespace

int cluster_key_slot(std::string_view key) {
  const auto open = key.find('{');
  if (open != std::string_view::npos) {
    const auto close = key.find('}', open + 1);
    if (close != std::string_view::npos && close > open + 1) {
      key = key.substr(open + 1, close - open - 1);
    }
  }
  return crc16(key) & (kClusterSlots - 1);
}

std::optional<ClusterRedirect> parse_cluster_redirect(std::string_view error, bool tls) {
  ClusterRedirect redirect;
  if (error.starts_with("MOVED ")) {
    error.remove_prefix(6);
  } else if (error.starts_with("ASK ")) {
    redirect.ask = true;
    error.remove_prefix(4);
  } else {
    return std::nullopt;
  }
  const auto space = error.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto slot = parse_int(error.substr(0, space), kClusterSlots - 1);
  auto node = parse_node(error.substr(space + 1), tls);
  if (!slot || !node) return std::nullopt;
  redirect.slot = *slot;
  redirect.node = std::move(*node);
  return redirect;
}

std::optional<std::vector<SlotRange>> parse_cluster_slots(const redisReply& reply,
                                                          const RedisEndpoint& asked, bool tls) {
  if (reply.type != REDIS_REPLY_ARRAY) return std::nullopt;
  std::vector<SlotRange> ranges;
  for (std::size_t i = 0; i < reply.elements; ++i) {
    const redisReply* range = reply.element[i];
    if (range->type != REDIS_REPLY_ARRAY || range->elements < 3 ||
        range->element[0]->type != REDIS_REPLY_INTEGER ||
        range->element[1]->type != REDIS_REPLY_INTEGER ||
        range->element[2]->type != REDIS_REPLY_ARRAY || range->element[2]->elements < 2 ||
        range->element[2]->element[0]->type != REDIS_REPLY_STRING ||
        range->element[2]->element[1]->type != REDIS_REPLY_INTEGER) {
      return std::nullopt;
    }
    const long long first = range->element[0]->integer, last = range->element[1]->integer;
    const long long port = range->element[2]->element[1]->integer;
    if (first < 0 || first > last || last >= kClusterSlots || port <= 0 || port > 65535) {
      return std::nullopt;
    }
    SlotRange r;
    r.first = static_cast<int>(first);
    r.last = static_cast<int>(last);
    r.primary.host = std::string(reply_text(*range->element[2]->element[0]));
    // An empty host (or "?"): the node that answered.
    if (r.primary.host.empty() || r.primary.host == "?") r.primary.host = asked.host;
    r.primary.port = static_cast<std::uint16_t>(port);
    r.primary.tls = tls;
    ranges.push_back(std::move(r));
  }
  return ranges;
}

struct RedisCluster::State {
  State() { owners.fill(-1); }
  // Index into `nodes` of each slot's primary, -1 when not known.
  std::array<std::int32_t, kClusterSlots> owners;
  std::vector<RedisEndpoint> nodes;
  // Made on first use, kept for the life of the cluster client.
  std::map<std::string, std::unique_ptr<RedisClient>> clients;

  std::int32_t index_of(const RedisEndpoint& endpoint) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (nodes[i] == endpoint) return static_cast<std::int32_t>(i);
    }
    if (nodes.size() >= kMaxClusterNodes) {
      throw RedisIoError(RedisIoError::Kind::other,
                         "redis cluster: more than " + std::to_string(kMaxClusterNodes) + " nodes");
    }
    nodes.push_back(endpoint);
    return static_cast<std::int32_t>(nodes.size() - 1);
  }
};

RedisCluster::RedisCluster(RedisClientOptions options)
    : options_(std::move(options)), state_(new State) {
  if (options_.target.endpoints.empty()) {
    throw RedisConfigError("redis: no cluster seed configured");
  }
}

RedisCluster::~RedisCluster() {
  utils::MutexLock lock(mutex_);
  delete state_;
}

RedisCluster::State& RedisCluster::state() {
  // A child whose parent was changing the map at the fork: the old one is left as it is.
  return *state_;
}

RedisClient& RedisCluster::node(const RedisEndpoint& endpoint) {
  utils::MutexLock lock(mutex_);
  if (lock.held_at_fork()) state_ = new State;
  State& s = state();
  const std::string name = endpoint.describe();
  auto it = s.clients.find(name);
  if (it != s.clients.end()) return *it->second;
  if (s.clients.size() >= kMaxClusterNodes) {
    throw RedisIoError(RedisIoError::Kind::other,
                       "redis cluster: more than " + std::to_string(kMaxClusterNodes) + " nodes");
  }
  RedisClientOptions one = options_;
  one.target.endpoints = {endpoint};
  one.target.cluster = false;
  one.target.db = 0;
  // Connects on first use: nothing here waits.
  auto client = std::make_unique<RedisClient>(std::move(one));
  return *s.clients.emplace(name, std::move(client)).first->second;
}

std::optional<RedisEndpoint> RedisCluster::owner(int slot) {
  utils::MutexLock lock(mutex_);
  if (lock.held_at_fork()) state_ = new State;
  const State& s = state();
  const std::int32_t index = s.owners[static_cast<std::size_t>(slot)];
  if (index < 0) return std::nullopt;
  return s.nodes[static_cast<std::size_t>(index)];
}

void RedisCluster::set_owner(int slot, const RedisEndpoint& endpoint) {
  utils::MutexLock lock(mutex_);
  if (lock.held_at_fork()) state_ = new State;
  State& s = state();
  s.owners[static_cast<std::size_t>(slot)] = s.index_of(endpoint);
}

std::vector<RedisEndpoint> RedisCluster::refresh_candidates() {
  utils::MutexLock lock(mutex_);
  if (lock.held_at_fork()) state_ = new State;
  // The known primaries first (the seeds may be gone), then the seeds.
  std::vector<RedisEndpoint> candidates = state().nodes;
  for (const RedisEndpoint& seed : options_.target.endpoints) {
    if (std::find(candidates.begin(), candidates.end(), seed) == candidates.end()) {
      candidates.push_back(seed);
    }
  }
  return candidates;
}

void RedisCluster::refresh(Deadline deadline) {
  std::string errors;
  for (const RedisEndpoint& candidate : refresh_candidates()) {
    Reply reply;
    try {
      reply = node(candidate).run(
          [](RedisConnection& connection, Deadline until) {
            const std::string_view argv[] = {"CLUSTER", "SLOTS"};
            return connection.command(argv, until);
          },
          deadline);
    } catch (const RedisIoError& e) {
      if (e.kind() == RedisIoError::Kind::timeout) throw;
      errors += errors.empty() ? "" : "; ";
      errors += e.what();
      continue;
    }
    if (reply->type != REDIS_REPLY_ARRAY) {
      errors += errors.empty() ? "" : "; ";
      errors += "redis at " + candidate.describe() +
                ": CLUSTER SLOTS: " + std::string(reply_text(*reply));
      continue;
    }
    const auto ranges = parse_cluster_slots(*reply, candidate, options_.target.tls);
    if (!ranges) {
      errors += errors.empty() ? "" : "; ";
      errors += "redis at " + candidate.describe() + ": unreadable CLUSTER SLOTS reply";
      continue;
    }
    {
      utils::MutexLock lock(mutex_);
      if (lock.held_at_fork()) state_ = new State;
      State& s = state();
      // Slots the reply leaves out keep the owner known before (a node whose view is still
      // catching up after a failover): that owner answers MOVED if it no longer serves them.
      for (const SlotRange& range : *ranges) {
        const std::int32_t index = s.index_of(range.primary);
        std::fill(s.owners.begin() + range.first, s.owners.begin() + range.last + 1, index);
      }
    }
    refreshes_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  throw RedisIoError(RedisIoError::Kind::closed,
                     "redis cluster: no node gave the slot map (" + errors + ")");
}

Reply RedisCluster::run(const Operation& operation, Deadline deadline, std::string_view key) {
  const int slot = cluster_key_slot(key);
  std::optional<RedisEndpoint> ask;  // the node an ASK named, for the next attempt only
  std::chrono::milliseconds pause = kFirstPause;
  Reply reply;
  for (int attempt = 0; attempt <= kMaxClusterRedirects; ++attempt) {
    std::optional<RedisEndpoint> target = ask ? ask : owner(slot);
    for (auto wait = kFirstPause; !target; wait = std::min(wait * 2, kMaxPause)) {
      // Not in the map (a cluster still being put together): ask again until the deadline.
      refresh(deadline);
      target = owner(slot);
      if (target) break;
      if (deadline - SteadyClock::now() <= wait) {
        throw RedisIoError(RedisIoError::Kind::other,
                           "redis cluster: no node serves slot " + std::to_string(slot));
      }
      std::this_thread::sleep_for(wait);
    }
    const bool asking = ask.has_value();
    ask.reset();
    try {
      reply = node(*target).run(
          [&](RedisConnection& connection, Deadline until) {
            // Every command of the operation (EVALSHA, then EVAL after NOSCRIPT) goes with
            // an ASKING of its own: it holds for one command only.
            connection.set_asking(asking);
            struct Reset {
              RedisConnection& c;
              ~Reset() { c.set_asking(false); }
            } reset{connection};
            return operation(connection, until);
          },
          deadline);
    } catch (const RedisIoError& e) {
      // The command may have run: not tried again. The next call asks the cluster afresh.
      if (e.kind() != RedisIoError::Kind::timeout) {
        try {
          refresh(deadline);
        } catch (const RedisIoError&) {
        }
      }
      throw;
    }
    const std::string_view error = error_of(reply);
    if (error.empty()) return reply;
    if (auto redirect = parse_cluster_redirect(error, options_.target.tls)) {
      // Nothing ran: the node refused the slot before the script started.
      redirects_.fetch_add(1, std::memory_order_relaxed);
      if (redirect->ask) {
        ask = redirect->node;
      } else {
        try {
          refresh(deadline);
        } catch (const RedisIoError&) {
          // The one slot's new owner is known: go on with it.
        }
        // After the refresh: the node that sent MOVED knows better than one that lags.
        set_owner(redirect->slot, redirect->node);
      }
      continue;
    }
    if (!is_retry_later(error)) return reply;
    const auto left = deadline - SteadyClock::now();
    if (left <= pause) return reply;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::milliseconds>(pause * 2, kMaxPause);
  }
  return reply;
}

RedisClientCounters RedisCluster::counters() const {
  RedisClientCounters total;
  {
    utils::MutexLock lock(mutex_);
    if (!lock.held_at_fork()) {
      for (const auto& [name, client] : state_->clients) {
        const RedisClientCounters c = client->counters();
        total.connects += c.connects;
        total.reconnects += c.reconnects;
        total.rediscoveries += c.rediscoveries;
        total.connection_errors += c.connection_errors;
      }
    }
  }
  total.rediscoveries += redirects_.load(std::memory_order_relaxed);
  return total;
}

}  // namespace siteshelper::helper::sites::redis
