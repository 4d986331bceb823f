// A private redis-server for tests and benchmarks: started on a unix socket in a temporary
// directory and, when asked, on a free loopback port (never 6379); stopped by its pid. The
// server also dies with the process that started it (PR_SET_PDEATHSIG), so nothing is left
// running when a test crashes.
#ifndef TESTS_SUPPORT_REDIS_SERVER_H_
#define TESTS_SUPPORT_REDIS_SERVER_H_

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace sites_test {

class RedisServer {
 public:
  struct Options {
    bool tcp = false;                // also listen on a free loopback port
    std::string password;            // requirepass, when not empty
    std::vector<std::string> extra;  // more "--name value" arguments
    // When set, a Sentinel (always on a loopback port) that monitors this master
    // ("<name> <host> <port> <quorum>"), with short failure timeouts.
    std::string sentinel_monitor;
    // Also a TLS port (a free loopback one); the certificates go in `extra`
    // (--tls-cert-file, --tls-key-file, --tls-ca-cert-file, ...).
    bool tls = false;
    // A cluster node: its port (and its TLS port) leaves room for the cluster bus, 10000
    // above it.
    bool cluster_node = false;
  };

  // The redis-server binary, or "" when it is not installed.
  static std::string binary();

  explicit RedisServer(Options options);
  RedisServer() : RedisServer(Options{}) {}
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  void kill_hard();  // SIGKILL, as a crash would
  void stop();       // SIGTERM, then SIGKILL if it lingers
  void start();      // (again) on the same socket and port
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  const std::filesystem::path& socket_path() const { return socket_; }
  int port() const { return port_; }
  std::string unix_url() const { return "unix://" + socket_.string(); }
  std::string tcp_url() const { return "redis://127.0.0.1:" + std::to_string(port_); }
  int tls_port() const { return tls_port_; }
  std::string tls_url() const { return "rediss://127.0.0.1:" + std::to_string(tls_port_); }

  // Runs one command on a connection of its own and renders the reply as text: strings and
  // statuses as they are, integers in decimal, nil as "(nil)", errors as "ERR: <text>",
  // arrays as their elements joined by '\n'.
  std::string run(const std::vector<std::string>& argv) const;

 private:
  void wait_until_ready();

  Options options_;
  std::filesystem::path dir_;
  std::filesystem::path socket_;
  int port_ = 0;
  int tls_port_ = 0;
  pid_t pid_ = -1;
};

// Skips a test when this machine has no redis-server.
#define SKIP_WITHOUT_REDIS()                                                        \
  if (::sites_test::RedisServer::binary().empty()) {                                \
    GTEST_SKIP() << "redis-server is not installed (scripts/setup.sh installs it)"; \
  }

// A loopback TCP port that nothing listens on at the moment of the call; with `bus`, one
// whose port + 10000 (a cluster node's bus) is free too.
int free_loopback_port(bool bus = false);

}  // namespace sites_test

#endif  // TESTS_SUPPORT_REDIS_SERVER_H_
