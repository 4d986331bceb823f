/*
 * Runs a throwaway redis-server as a child process and talks to it over its unix socket. The
 * constructor makes a temporary directory, picks ports and calls start(), which forks and execs
 * the server, then polls with PING until it answers. pid_ carries the state between calls:
 * positive while a child is held, -1 otherwise, so a repeated start() or stop() does nothing. The
 * socket path and ports stay the same across a stop and restart.
 */
#include "tests/support/redis_server.h"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace sites_test {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartTimeout = 10s;
constexpr auto kStopTimeout = 5s;

// The server's log so far ("" when it has none); read here, since the benchmarks build this
// file without the rest of the test support.
std::string log_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Nested arrays are flattened with the same separator, so the integer 1 followed by the array (a,
// nil) renders as three lines, "1", "a" and "(nil)". An empty array gives "".
std::string render(const redisReply* reply) {
  switch (reply->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
      return std::string(reply->str, reply->len);
    case REDIS_REPLY_ERROR:
      return "ERR: " + std::string(reply->str, reply->len);
    case REDIS_REPLY_INTEGER:
      return std::to_string(reply->integer);
    case REDIS_REPLY_NIL:
      return "(nil)";
    case REDIS_REPLY_ARRAY: {
      std::string text;
      for (std::size_t i = 0; i < reply->elements; ++i) {
        if (i != 0) text += '\n';
        text += render(reply->element[i]);
      }
      return text;
    }
    default:
      return "?";
  }
}

// Polls because waitpid() has no timeout of its own. Success also reaps the child; ECHILD counts
// as exited, since then there is no such child left to wait for.
bool wait_for_exit(pid_t pid, std::chrono::steady_clock::duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno == ECHILD)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

}  // namespace

std::string RedisServer::binary() {
  for (const char* candidate : {"/usr/bin/redis-server", "/usr/local/bin/redis-server"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return "";
}

namespace {

// Binds a loopback socket to `port` (0: any) and gives the port bound, or -1.
int bound_port(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t size = sizeof address;
  // getsockname() overwrites address, which is how a request for port 0 learns the port the kernel
  // chose.
  const bool ok = fd >= 0 &&
                  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  if (fd >= 0) ::close(fd);
  return ok ? ntohs(address.sin_port) : -1;
}

}  // namespace

int free_loopback_port(bool bus) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int port = bound_port(0);
    if (port < 0) throw std::runtime_error("no free loopback port");
    if (port == 6379) continue;  // never the default server's port
    // 55535 + 10000 is 65535, the highest port. From 55536 the sum would wrap to 0 in
    // bound_port()'s 16-bit cast, and 0 means any port, so the bus port would go untested.
    if (bus && (port > 55535 || bound_port(port + 10000) < 0)) continue;
    return port;
  }
  throw std::runtime_error("no free loopback port");
}

RedisServer::RedisServer(Options options) : options_(std::move(options)) {
  if (binary().empty()) throw std::runtime_error("redis-server is not installed");
  std::string pattern = (std::filesystem::temp_directory_path() / "sites-redis-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  socket_ = dir_ / "redis.sock";
  // Sentinel and cluster nodes need TCP even when tcp is false. Otherwise port_ stays 0, which
  // tells Redis not to listen on TCP.
  const bool on_tcp = options_.tcp || !options_.sentinel_monitor.empty() || options_.cluster_node;
  // A port found free may be taken by another test's server before this one binds it (a
  // cluster node also binds its port + 10000): then the server exits at once saying so, and
  // it is started again on other ports, a bounded number of times.
  constexpr int kStartAttempts = 5;
  for (int attempt = 1;; ++attempt) {
    if (on_tcp) port_ = free_loopback_port(options_.cluster_node);
    // A TLS cluster's bus is 10000 above the TLS port.
    if (options_.tls) tls_port_ = free_loopback_port(options_.cluster_node);
    try {
      start();
      return;
    } catch (const std::runtime_error&) {
      // start() throws the same error whatever made the server exit, so the log alone tells a
      // taken port from, say, a bad option, which would fail again on other ports.
      const bool port_taken =
          log_text(dir_ / "redis.log").find("Address already in use") != std::string::npos;
      if (!port_taken || !(on_tcp || options_.tls) || attempt == kStartAttempts) throw;
      std::error_code ec;
      std::filesystem::remove(dir_ / "redis.log", ec);  // the next attempt's log alone
    }
  }
}

RedisServer::~RedisServer() {
  stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void RedisServer::start() {
  if (pid_ > 0) return;
  // With daemonize off the server stays a direct child, so pid_ is its pid and waitpid() works.
  // Snapshots and the append-only file are off, so a restart begins empty unless extra says
  // otherwise.
  std::vector<std::string> args = {binary(),
                                   "--port",
                                   std::to_string(port_),
                                   "--bind",
                                   "127.0.0.1",
                                   "--unixsocket",
                                   socket_.string(),
                                   "--unixsocketperm",
                                   "700",
                                   "--dir",
                                   dir_.string(),
                                   "--save",
                                   "",
                                   "--appendonly",
                                   "no",
                                   "--daemonize",
                                   "no",
                                   "--logfile",
                                   (dir_ / "redis.log").string(),
                                   "--repl-diskless-sync-delay",
                                   "0"};
  if (!options_.sentinel_monitor.empty()) {
    // Sentinel reads (and rewrites) a configuration file of its own.
    const std::filesystem::path conf = dir_ / "sentinel.conf";
    std::ofstream out(conf, std::ios::trunc);
    out << "port " << port_ << "\nbind 127.0.0.1\nunixsocket " << socket_.string() << "\ndir "
        << dir_.string() << "\nsentinel monitor " << options_.sentinel_monitor << "\n";
    const std::string name =
        options_.sentinel_monitor.substr(0, options_.sentinel_monitor.find(' '));
    out << "sentinel down-after-milliseconds " << name << " 1000\n"
        << "sentinel failover-timeout " << name << " 5000\n";
    out.close();
    args = {binary(),
            conf.string(),
            "--sentinel",
            "--daemonize",
            "no",
            "--logfile",
            (dir_ / "redis.log").string()};
  }
  if (options_.tls) {
    args.push_back("--tls-port");
    args.push_back(std::to_string(tls_port_));
  }
  if (!options_.password.empty()) {
    args.push_back("--requirepass");
    args.push_back(options_.password);
  }
  args.insert(args.end(), options_.extra.begin(), options_.extra.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must not change from here on. Built before
  // fork() so that the child allocates no memory.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::error_code ec;
  // A server killed by SIGKILL leaves its socket file behind; with that gone, a connection can
  // only reach the new server.
  std::filesystem::remove(socket_, ec);
  const pid_t parent = ::getpid();
  // Linux sends the death signal when the thread that forked ends, even if the process lives on,
  // so call start() from a thread that outlasts the server's use.
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The server must not outlive the test, even one that crashes.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl() took effect, no signal will come; a changed parent pid
    // shows that.
    if (::getppid() != parent) ::_exit(1);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  pid_ = pid;
  wait_until_ready();
}

// Returns only once the server answers. Both failures leave pid_ at -1, so start() may be called
// again, as the constructor does.
void RedisServer::wait_until_ready() {
  const auto until = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    // Checked on each round so that a server that exits is reported at once rather than after the
    // full timeout.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("redis-server exited at start; see " +
                               (dir_ / "redis.log").string());
    }
    redisContext* c = redisConnectUnix(socket_.c_str());
    if (c != nullptr && c->err == 0) {
      auto* reply = static_cast<redisReply*>(redisCommand(c, "PING"));
      // A NOAUTH error comes from a running server that wants a password, so it counts as ready.
      // Other errors, such as LOADING while data is read in, mean another round.
      const bool ready =
          reply != nullptr &&
          (reply->type == REDIS_REPLY_STATUS ||
           (reply->type == REDIS_REPLY_ERROR && std::strncmp(reply->str, "NOAUTH", 6) == 0));
      if (reply != nullptr) freeReplyObject(reply);
      redisFree(c);
      if (ready) return;
    } else if (c != nullptr) {
      redisFree(c);
    }
    std::this_thread::sleep_for(10ms);
  }
  kill_hard();
  throw std::runtime_error("redis-server did not answer in time");
}

void RedisServer::kill_hard() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  wait_for_exit(pid_, kStopTimeout);
  pid_ = -1;
}

void RedisServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!wait_for_exit(pid_, kStopTimeout)) {
    ::kill(pid_, SIGKILL);
    wait_for_exit(pid_, kStopTimeout);
  }
  pid_ = -1;
}

// Each call connects anew, so SELECT, MULTI or other connection state does not carry over to the
// next.
std::string RedisServer::run(const std::vector<std::string>& argv) const {
  redisContext* c = redisConnectUnix(socket_.c_str());
  if (c == nullptr || c->err != 0) {
    if (c != nullptr) redisFree(c);
    throw std::runtime_error("cannot reach the test redis-server");
  }
  std::unique_ptr<redisContext, void (*)(redisContext*)> context(c, redisFree);
  if (!options_.password.empty()) {
    auto* auth = static_cast<redisReply*>(redisCommand(c, "AUTH %s", options_.password.c_str()));
    if (auth != nullptr) freeReplyObject(auth);
  }
  // Explicit lengths let arguments hold spaces and NUL bytes unchanged. The pointers lead into
  // argv, which outlives the call.
  std::vector<const char*> pointers;
  std::vector<std::size_t> lengths;
  for (const auto& a : argv) {
    pointers.push_back(a.data());
    lengths.push_back(a.size());
  }
  auto* reply = static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(argv.size()), pointers.data(), lengths.data()));
  // hiredis gives null when the connection fails; an error from the command itself comes back as
  // text starting with "ERR: ".
  if (reply == nullptr) throw std::runtime_error("the test redis-server went away");
  std::string text = render(reply);
  freeReplyObject(reply);
  return text;
}

}  // namespace sites_test
