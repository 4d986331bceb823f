/*
 * Starts each node as a server of its own, lets redis-cli join them, then polls every node, since
 * nodes may still be settling when redis-cli returns. Questions about slots and ids are put to the
 * running nodes on each call and not cached, so the answers follow a failover or a moved slot.
 */
#include "tests/support/redis_cluster.h"

#include <chrono>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/process.h"

namespace sites_test {

// The steady clock keeps the deadline in place when the wall clock is set. The last call after the
// loop catches a condition met during the final sleep; with 0 seconds `done` is tested exactly
// once.
bool wait_until(const std::function<bool()>& done, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

RedisTestCluster::RedisTestCluster(int primaries, int replicas, const TlsFiles* tls)
    : tls_(tls != nullptr) {
  // Each primary brings its replicas: 3 primaries with 1 replica each make 3 * (1 + 1) = 6 nodes.
  const int count = primaries * (1 + replicas);
  Program create;
  create.path = "/usr/bin/redis-cli";
  create.args = {"--cluster", "create"};
  for (int i = 0; i < count; ++i) {
    RedisServer::Options o;
    o.tcp = true;
    o.cluster_node = true;
    o.extra = {"--cluster-enabled",      "yes", "--cluster-config-file", "nodes.conf",
               "--cluster-node-timeout", "1000"};
    if (tls != nullptr) {
      // The cluster is made through the plain ports, whose bus ports are known to be free.
      o.tls = true;
      o.extra.insert(o.extra.end(), {"--tls-cert-file", tls->server_cert.string(), "--tls-key-file",
                                     tls->server_key.string(), "--tls-ca-cert-file",
                                     tls->ca_cert.string(), "--tls-auth-clients", "no",
                                     "--tls-cluster", "yes", "--tls-replication", "yes"});
    }
    // The member owns each server from the moment it runs, so a throw further down still destroys
    // those already started.
    nodes_.push_back(std::make_unique<RedisServer>(o));
    create.args.push_back("127.0.0.1:" + std::to_string(nodes_.back()->port()));
  }
  create.args.insert(create.args.end(),
                     {"--cluster-replicas", std::to_string(replicas), "--cluster-yes"});
  const ProgramRun made = run_program(create);
  if (made.status != 0) {
    throw std::runtime_error("redis-cli --cluster create failed: " + made.out + made.err);
  }
  const bool ok = wait_until(
      [&] {
        for (const auto& node : nodes_) {
          if (node->run({"CLUSTER", "INFO"}).find("cluster_state:ok") == std::string::npos) {
            return false;
          }
        }
        return true;
      },
      20);
  if (!ok) throw std::runtime_error("the test cluster did not come up");
}

std::string RedisTestCluster::url() const {
  std::string url = tls_ ? "rediss-cluster://" : "redis-cluster://";
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    const int port = tls_ ? nodes_[i]->tls_port() : nodes_[i]->port();
    url += (i == 0 ? "" : ",") + std::string("127.0.0.1:") + std::to_string(port);
  }
  return url;
}

RedisServer& RedisTestCluster::at_port(int port) {
  for (auto& node : nodes_) {
    if (node->port() == port) return *node;
  }
  throw std::runtime_error("no test cluster node on port " + std::to_string(port));
}

std::string RedisTestCluster::id(const RedisServer& node) const {
  return node.run({"CLUSTER", "MYID"});
}

// Gives the first node's view, so that node must be running; -1 means that no primary it lists
// claims the slot.
int RedisTestCluster::owner_port(int slot) const {
  // CLUSTER NODES: "<id> <ip:port@bus> <flags> <primary> ... <slots...>" a line per node.
  std::istringstream lines(nodes_.front()->run({"CLUSTER", "NODES"}));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string id, address, flags, primary, ping, pong, epoch, link, range;
    // Eight fixed fields come first, so whatever is left on the line is slots.
    fields >> id >> address >> flags >> primary >> ping >> pong >> epoch >> link;
    if (flags.find("master") == std::string::npos) continue;
    while (fields >> range) {
      if (range.front() == '[') continue;  // a slot being moved
      // A run of slots is written 0-5460, a single slot as 5461: without a dash substr takes the
      // whole word and `last` equals `first`.
      const auto dash = range.find('-');
      const int first = std::stoi(range.substr(0, dash));
      const int last = dash == std::string::npos ? first : std::stoi(range.substr(dash + 1));
      if (slot >= first && slot <= last) {
        return std::stoi(address.substr(address.find(':') + 1));
      }
    }
  }
  return -1;
}

}  // namespace sites_test
