// A Redis Cluster: the slot map read from the cluster (CLUSTER SLOTS), one pool per primary
// (a RedisClient for that node alone), and the redirections of a cluster followed within the
// call's deadline: MOVED (the slot has a new owner: the map is read again), ASK (the slot is
// being moved: ASKING, then the command, on the node named, the map unchanged), TRYAGAIN and
// CLUSTERDOWN (retried after a short pause until the deadline, then handed to the caller).
//
// A connection error is not retried on another node: the command may have run. The map is
// read again, so the next call goes where the cluster now says (after a failover, the
// promoted replica).
//
// fork(): each node's client starts afresh in a child (redis_client_internal.h); the map
// and the nodes are guarded by a utils::Mutex, and a child that inherited it taken starts
// with an empty map and new node clients.
#ifndef SITESHELPER_HELPER_SITES_RATE_REDIS_REDIS_CLUSTER_INTERNAL_H_
#define SITESHELPER_HELPER_SITES_RATE_REDIS_REDIS_CLUSTER_INTERNAL_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/helper/sites/rate/redis/redis_client_internal.h"
#include "app/utils/mutex.h"
#include "app/utils/thread_annotations.h"

namespace siteshelper::helper::sites::redis {

inline constexpr int kClusterSlots = 16384;
// Most nodes one client talks to, and most redirections followed in one call.
inline constexpr std::size_t kMaxClusterNodes = 1024;
inline constexpr int kMaxClusterRedirects = 16;

// The slot of `key`: CRC16 of the key, or of its hash tag (the text between the first '{'
// and the first '}' after it, when not empty), modulo 16384.
int cluster_key_slot(std::string_view key);

// "MOVED <slot> <host>:<port>" or "ASK <slot> <host>:<port>": the slot and the node.
struct ClusterRedirect {
  bool ask = false;
  int slot = 0;
  RedisEndpoint node;
};
std::optional<ClusterRedirect> parse_cluster_redirect(std::string_view error, bool tls);

// A CLUSTER SLOTS reply: [[first, last, [host, port, ...], replicas...], ...], as the primary
// of each range of slots; an empty host is `asked`'s. Nullopt when it is not such a reply.
struct SlotRange {
  int first = 0;
  int last = 0;
  RedisEndpoint primary;
};
std::optional<std::vector<SlotRange>> parse_cluster_slots(const redisReply& reply,
                                                          const RedisEndpoint& asked, bool tls);

class RedisCluster {
 public:
  using Operation = RedisClient::Operation;

  // `options.target` is a cluster's seeds.
  explicit RedisCluster(RedisClientOptions options);
  ~RedisCluster();
  RedisCluster(const RedisCluster&) = delete;
  RedisCluster& operator=(const RedisCluster&) = delete;

  // Runs `operation` on the primary of `key`'s slot. Returns the last reply, which may be an
  // error reply (a CLUSTERDOWN still there at the deadline, say). Throws RedisIoError.
  Reply run(const Operation& operation, Deadline deadline, std::string_view key);

  RedisClientCounters counters() const;
  const RedisTarget& target() const { return options_.target; }

 private:
  struct State;
  RedisClient& node(const RedisEndpoint& endpoint);
  std::optional<RedisEndpoint> owner(int slot);
  void set_owner(int slot, const RedisEndpoint& endpoint);
  // Reads the slot map from a known node or a seed. Throws RedisIoError when none answers.
  void refresh(Deadline deadline);
  std::vector<RedisEndpoint> refresh_candidates();
  State& state() SITES_REQUIRES(mutex_);

  RedisClientOptions options_;
  mutable utils::Mutex mutex_;
  State* state_ SITES_GUARDED_BY(mutex_);
  std::atomic<std::uint64_t> refreshes_{0}, redirects_{0};
};

}  // namespace siteshelper::helper::sites::redis

#endif  // SITESHELPER_HELPER_SITES_RATE_REDIS_REDIS_CLUSTER_INTERNAL_H_
