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
#include "tests/support/tls_certs.h"

namespace sites_test {

class RedisTestCluster {
 public:
  // `primaries` primaries with `replicas` replicas each; returns once every node reports the
  // cluster's state as ok. With `tls`, every node also has a TLS port with those certificates
  // (the server's, under the CA) and the cluster speaks TLS between its nodes, and so names
  // its nodes by their TLS ports. Throws std::runtime_error.
  explicit RedisTestCluster(int primaries = 3, int replicas = 1, const TlsFiles* tls = nullptr);

  // "redis-cluster://127.0.0.1:<port>,..." with every node as a seed, or with TLS
  // "rediss-cluster://" and the nodes' TLS ports.
  std::string url() const;
  std::vector<std::unique_ptr<RedisServer>>& nodes() { return nodes_; }
  // The node listening on `port`, and its cluster node id.
  RedisServer& at_port(int port);
  std::string id(const RedisServer& node) const;
  // The port of the primary that serves `slot` now, as the cluster says.
  int owner_port(int slot) const;

 private:
  std::vector<std::unique_ptr<RedisServer>> nodes_;
  bool tls_ = false;
};

// Polls `done` every 20 ms until it holds or `seconds` pass.
bool wait_until(const std::function<bool()>& done, double seconds);

}  // namespace sites_test

#endif  // TESTS_SUPPORT_REDIS_CLUSTER_H_
