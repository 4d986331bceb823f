// A private Redis Cluster for tests and benchmarks: primaries and replicas on free loopback
// ports (never 6379), joined with `redis-cli --cluster create`, each server stopped by its pid
// (tests/support/redis_server.h).
#ifndef TESTS_SUPPORT_REDIS_CLUSTER_H_
#define TESTS_SUPPORT_REDIS_CLUSTER_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/redis_server.h"

namespace sites_test {

class RedisTestCluster {
 public:
  // `primaries` primaries with `replicas` replicas each; returns once every node reports the
  // cluster's state as ok. Throws std::runtime_error.
  explicit RedisTestCluster(int primaries = 3, int replicas = 1);

  // "redis-cluster://127.0.0.1:<port>,..." with every node as a seed.
  std::string url() const;
  std::vector<std::unique_ptr<RedisServer>>& nodes() { return nodes_; }
  // The node listening on `port`, and its cluster node id.
  RedisServer& at_port(int port);
  std::string id(const RedisServer& node) const;
  // The port of the primary that serves `slot` now, as the cluster says.
  int owner_port(int slot) const;

 private:
  std::vector<std::unique_ptr<RedisServer>> nodes_;
};

// Polls `done` every 20 ms until it holds or `seconds` pass.
bool wait_until(const std::function<bool()>& done, double seconds);

}  // namespace sites_test

#endif  // TESTS_SUPPORT_REDIS_CLUSTER_H_
