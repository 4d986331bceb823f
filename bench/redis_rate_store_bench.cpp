// The Redis store: one check against a bare PING on the same pooled connection, over a unix
// socket, TCP loopback, TLS on loopback and a three-primary cluster, side by side; and the
// checks per second of 8 processes, on one site of one server and on many sites of the cluster. The
// benchmarks start their own redis-server (tests/support/redis_server.h), with certificates made
// for the run (tests/support/tls_certs.h).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/helper/sites/rate/redis/redis_cluster_internal.h"
#include "app/helper/sites/rate/redis/redis_rate_store.h"
#include "tests/support/redis_cluster.h"
#include "tests/support/redis_server.h"
#include "tests/support/tls_certs.h"

namespace {

using sites_test::RedisServer;
using siteshelper::core::RateLimitClock;
using siteshelper::helper::sites::RateLimits;
using siteshelper::helper::sites::RateRequest;
using siteshelper::helper::sites::RedisRateStore;
using siteshelper::helper::sites::RedisRateStoreOptions;

enum class Transport { unix_socket, tcp, tls, cluster };

// The certificates live as long as the server, in its own temporary directory.
struct Certificates {
  Certificates() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "sites-bench-tls-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    files = sites_test::make_tls_files(dir);
  }
  ~Certificates() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
  sites_test::TlsFiles files;
};

Certificates& certificates() {
  static Certificates instance;
  return instance;
}

RedisServer& server() {
  const sites_test::TlsFiles& f = certificates().files;
  static RedisServer instance(RedisServer::Options{
      .tcp = true,
      .password = "",
      .extra = {"--tls-cert-file", f.server_cert.string(), "--tls-key-file", f.server_key.string(),
                "--tls-ca-cert-file", f.ca_cert.string(), "--tls-auth-clients", "no"},
      .sentinel_monitor = "",
      .tls = true});
  return instance;
}

sites_test::RedisTestCluster& cluster() {
  static sites_test::RedisTestCluster instance(3, 0);
  return instance;
}

// The server a transport's PING and check run on (on the cluster, the owner of slot 0,
// where PING goes and where the benchmark's site is put).
RedisServer& server_of(Transport transport) {
  return transport == Transport::cluster ? cluster().at_port(cluster().owner_port(0)) : server();
}

// A site whose key is on the node of slot 0, so that a check and PING share a connection.
std::string paired_site() {
  for (int i = 0;; ++i) {
    const std::string domain = "bench-pair" + std::to_string(i);
    const int slot =
        siteshelper::helper::sites::redis::cluster_key_slot("siteshelper:rl:v1:{" + domain + "}");
    if (cluster().owner_port(slot) == cluster().owner_port(0)) return domain;
  }
}

std::unique_ptr<RedisRateStore> make_store(Transport transport) {
  RedisRateStoreOptions o;
  switch (transport) {
    case Transport::unix_socket:
      o.url = server().unix_url();
      break;
    case Transport::tcp:
      o.url = server().tcp_url();
      break;
    case Transport::tls:
      o.url = server().tls_url();
      o.tls.ca_file = certificates().files.ca_cert;
      break;
    case Transport::cluster:
      o.url = cluster().url();
      break;
  }
  o.timeout = std::chrono::milliseconds(2000);
  o.pool_size = 1;  // one connection: PING and the check share it
  return std::make_unique<RedisRateStore>(o);
}

bool have_server(benchmark::State& state) {
  if (RedisServer::binary().empty()) {
    state.SkipWithError("redis-server is not installed");
    return false;
  }
  return true;
}

void BM_Ping(benchmark::State& state, Transport transport) {
  if (!have_server(state)) return;
  auto store = make_store(transport);
  store->ping();
  for (auto _ : state) store->ping();
}

// limits: {0, 0, 0} allows every check (one SET each); {0, 0, huge} refuses each (no write).
void BM_Check(benchmark::State& state, Transport transport, RateLimits limits,
              bool expect_allowed) {
  if (!have_server(state)) return;
  auto store = make_store(transport);
  const std::string domain =
      "bench-" + std::to_string(static_cast<int>(transport)) + "-" + std::to_string(expect_allowed);
  RateRequest request{domain, limits, RateLimitClock::server, 0, std::nullopt};
  store->check(request);  // loads the script and, for the refusing limits, the first visit
  for (auto _ : state) {
    const auto reply = store->check(request);
    if (reply.allowed() != expect_allowed) {
      state.SkipWithError("unexpected outcome");
      break;
    }
  }
}

const RateLimits kAllowAll{0, 0, 0};
const RateLimits kRefuseAll{0, 0, 1000000000};

BENCHMARK_CAPTURE(BM_Ping, unix, Transport::unix_socket);
BENCHMARK_CAPTURE(BM_Check, unix_allowed, Transport::unix_socket, kAllowAll, true);
BENCHMARK_CAPTURE(BM_Check, unix_refused, Transport::unix_socket, kRefuseAll, false);
BENCHMARK_CAPTURE(BM_Ping, tcp, Transport::tcp);
BENCHMARK_CAPTURE(BM_Check, tcp_allowed, Transport::tcp, kAllowAll, true);
BENCHMARK_CAPTURE(BM_Check, tcp_refused, Transport::tcp, kRefuseAll, false);
BENCHMARK_CAPTURE(BM_Ping, tls, Transport::tls);
BENCHMARK_CAPTURE(BM_Check, tls_allowed, Transport::tls, kAllowAll, true);
BENCHMARK_CAPTURE(BM_Check, tls_refused, Transport::tls, kRefuseAll, false);

// The server's own time per call of `command` since the last CONFIG RESETSTAT, in µs (its
// INFO commandstats), or -1 when it ran none.
double server_us_per_call(RedisServer& node, const std::string& command) {
  const std::string stats = node.run({"INFO", "commandstats"});
  const std::string tag = "cmdstat_" + command + ":";
  const auto at = stats.find(tag);
  if (at == std::string::npos) return -1;
  const auto field = stats.find("usec_per_call=", at);
  return field == std::string::npos ? -1 : std::strtod(stats.c_str() + field + 14, nullptr);
}

// PING and a check taken in turns on the same connection, so that both see the same load on
// a shared machine; the counters give each one's mean and their ratio, and where a check's
// time goes: the server's time in the script (script_us, EVALSHA's usec_per_call) and in a
// PING (server_ping_us); the rest of a call is the round trip and the client.
void BM_CheckAgainstPing(benchmark::State& state, Transport transport) {
  if (!have_server(state)) return;
  auto store = make_store(transport);
  const std::string domain = transport == Transport::cluster ? paired_site() : "bench-pair";
  RateRequest request{domain, kAllowAll, RateLimitClock::server, 0, std::nullopt};
  store->check(request);
  RedisServer& node = server_of(transport);
  node.run({"CONFIG", "RESETSTAT"});
  using Clock = std::chrono::steady_clock;
  Clock::duration ping{}, check{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    store->ping();
    const auto t1 = Clock::now();
    store->check(request);
    ping += t1 - t0;
    check += Clock::now() - t1;
  }
  const double n = static_cast<double>(state.iterations());
  const double ping_us = std::chrono::duration<double, std::micro>(ping).count() / n;
  const double check_us = std::chrono::duration<double, std::micro>(check).count() / n;
  state.counters["ping_us"] = ping_us;
  state.counters["check_us"] = check_us;
  state.counters["ratio"] = check_us / ping_us;
  state.counters["script_us"] = server_us_per_call(node, "evalsha");
  state.counters["server_ping_us"] = server_us_per_call(node, "ping");
}
BENCHMARK_CAPTURE(BM_CheckAgainstPing, unix, Transport::unix_socket);
BENCHMARK_CAPTURE(BM_CheckAgainstPing, tcp, Transport::tcp);
BENCHMARK_CAPTURE(BM_CheckAgainstPing, tls, Transport::tls);
BENCHMARK_CAPTURE(BM_CheckAgainstPing, cluster, Transport::cluster);

// A check of a site with only the two rules and a check of a site in its own terms (4 searches a
// minute, 150 visits an hour, 25 downloads in 30 days; searches 30 s apart on the client clock,
// every one allowed and written with the hour's log of 120 visits), in turns on one connection: one
// round trip each, and the ratio of their means.
void BM_WindowsAgainstTwoRules(benchmark::State& state, Transport transport) {
  if (!have_server(state)) return;
  auto store = make_store(transport);
  RateRequest plain{"bench-plain", kAllowAll, RateLimitClock::server, 0, std::nullopt};
  // Google Benchmark runs this function several times: each run a site of its own, so that
  // no run starts on the clock of visits an earlier one logged.
  static int run = 0;
  const std::string domain = "bench-windows-" + std::to_string(++run);
  RateRequest windows{domain, kAllowAll, RateLimitClock::client, 1714521600, std::nullopt};
  windows.limits.rules = state.range(0) == 0
                             ? siteshelper::helper::sites::make_rate_rules(
                                   {{60, 4, "search"}, {2592000, 25, "download"}})
                             : siteshelper::helper::sites::make_rate_rules(
                                   {{60, 4, "search"}, {3600, 150, ""}, {2592000, 25, "download"}});
  store->check(plain);
  for (int i = 0; i < 240; ++i, windows.now += 30) store->check(windows);
  const std::uint64_t calls_before = store->redis_counters().calls;
  server().run({"CONFIG", "RESETSTAT"});
  using Clock = std::chrono::steady_clock;
  Clock::duration plain_time{}, windows_time{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    store->check(plain);
    const auto t1 = Clock::now();
    windows.now += 30;
    if (const auto reply = store->check(windows); !reply.allowed()) {
      static std::string why;
      why = std::string("unexpected refusal by the ") +
            siteshelper::helper::sites::rule_name(reply.refused_by) + " rule";
      state.SkipWithError(why.c_str());
      break;
    }
    plain_time += t1 - t0;
    windows_time += Clock::now() - t1;
  }
  const double n = static_cast<double>(state.iterations());
  const double plain_us = std::chrono::duration<double, std::micro>(plain_time).count() / n;
  const double windows_us = std::chrono::duration<double, std::micro>(windows_time).count() / n;
  state.counters["two_rules_us"] = plain_us;
  state.counters["windows_us"] = windows_us;
  state.counters["ratio"] = windows_us / plain_us;
  state.counters["calls_per_check"] =
      static_cast<double>(store->redis_counters().calls - calls_before) / (2 * n);
  // The server's time in the script, the mean over both kinds of check.
  state.counters["script_us"] = server_us_per_call(server(), "evalsha");
}
BENCHMARK_CAPTURE(BM_WindowsAgainstTwoRules, unix, Transport::unix_socket)
    ->ArgName("hour")
    ->Arg(0)
    ->Arg(1);

// 8 processes, each with its own store, checking one site (run of 5 per hour, so nearly every
// check is a refusal, as on a busy site) for one second; items/s is the total over all.
// On the cluster the processes go round 64 sites, spread over its primaries.
void BM_EightProcesses(benchmark::State& state, Transport transport) {
  if (!have_server(state)) return;
  constexpr int kProcesses = 8;
  const bool on_cluster = transport == Transport::cluster;
  const std::string url = on_cluster ? cluster().url() : server().unix_url();
  std::int64_t total = 0;
  for (auto _ : state) {
    int fds[2];
    if (::pipe(fds) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(fds[0]);
        RedisRateStoreOptions o;
        o.url = url;
        o.timeout = std::chrono::milliseconds(2000);
        RedisRateStore store(o);
        std::vector<std::string> domains;
        for (int d = 0; d < (on_cluster ? 64 : 1); ++d) {
          domains.push_back(on_cluster ? "site" + std::to_string(d) + ".example"
                                       : "shared.example");
        }
        std::int64_t checks = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (std::chrono::steady_clock::now() < until) {
          const RateRequest request{domains[static_cast<std::size_t>(checks) % domains.size()],
                                    {3600, 5, 0},
                                    RateLimitClock::server,
                                    0,
                                    std::nullopt};
          store.check(request);
          ++checks;
        }
        const bool sent = ::write(fds[1], &checks, sizeof checks) == sizeof checks;
        ::_exit(sent ? 0 : 1);
      }
      children.push_back(pid);
    }
    ::close(fds[1]);
    std::int64_t checks = 0;
    while (::read(fds[0], &checks, sizeof checks) == sizeof checks) total += checks;
    ::close(fds[0]);
    for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
  }
  state.SetItemsProcessed(total);
  state.counters["checks_per_s"] =
      benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_EightProcesses, one_site, Transport::unix_socket)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_EightProcesses, cluster, Transport::cluster)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
