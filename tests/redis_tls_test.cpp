// The Redis store over TLS (rediss://), on a redis-server with a TLS port and certificates
// made by the test: what is accepted, what is refused and how it is told, client
// certificates, the wrong protocol on either side, a handshake that never ends, and a
// Sentinel and a cluster reached over TLS.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/helper/sites/rate/redis/redis_rate_store.h"
#include "app/helper/sites/rate/redis/redis_settings.h"
#include "app/helper/sites/rate/site_limiters.h"
#include "tests/support/errors.h"
#include "tests/support/forked.h"
#include "tests/support/process.h"
#include "tests/support/rate_store_conformance.h"
#include "tests/support/redis_cluster.h"
#include "tests/support/redis_server.h"
#include "tests/support/sanitizers.h"
#include "tests/support/sites.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_certs.h"

namespace siteshelper::helper::sites {
namespace {

using namespace std::chrono_literals;
using sites_test::RateStoreConformance;
using sites_test::RedisServer;
using sites_test::ThrowsWhat;
using sites_test::ThrowsWhere;
using sites_test::TlsFiles;

constexpr double kNow = 1714521600;

// A redis-server on a unix socket (for the test's own look) and a TLS port.
std::unique_ptr<RedisServer> tls_server(const TlsFiles& f, bool expired = false,
                                        bool require_client_cert = false) {
  RedisServer::Options o;
  o.tls = true;
  o.extra = {"--tls-cert-file",    (expired ? f.expired_cert : f.server_cert).string(),
             "--tls-key-file",     (expired ? f.expired_key : f.server_key).string(),
             "--tls-ca-cert-file", f.ca_cert.string(),
             "--tls-auth-clients", require_client_cert ? "yes" : "no"};
  return std::make_unique<RedisServer>(o);
}

RedisRateStoreOptions tls_options(const std::string& url, const TlsFiles& f) {
  RedisRateStoreOptions o;
  o.url = url;
  o.timeout = 2s;
  o.tls.ca_file = f.ca_cert;
  return o;
}

RateReply check(RedisRateStore& store, std::string_view domain, double now) {
  return store.check({domain, {60, 2, 0}, core::RateLimitClock::client, now, std::nullopt});
}

class RedisTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_REDIS();
    files_ = sites_test::make_tls_files(dir_.path());
  }
  sites_test::TempDir dir_;
  TlsFiles files_;
};

TEST_F(RedisTlsTest, AGoodCertificateWorksByAddressAndByName) {
  auto server = tls_server(files_);
  const std::string port = std::to_string(server->tls_port());
  int count = 0;
  for (const std::string& url : {"rediss://127.0.0.1:" + port, "rediss://localhost:" + port}) {
    SCOPED_TRACE(url);
    RedisRateStore store(tls_options(url, files_));
    const RateReply reply = check(store, "tls.example", kNow + count);
    EXPECT_EQ(reply.state.count, ++count);
    store.ping();
  }
  // Both stores counted on the one server.
  EXPECT_EQ(server->run({"EXISTS", "siteshelper:rl:v1:{tls.example}"}), "1");
  // A CA directory serves as well as a CA file (OpenSSL looks certificates up by hash).
  RedisRateStoreOptions by_dir = tls_options(server->tls_url(), files_);
  by_dir.tls.ca_file.clear();
  by_dir.tls.ca_dir = dir_ / "cas";
  std::filesystem::create_directory(by_dir.tls.ca_dir);
  std::filesystem::copy_file(files_.ca_cert, by_dir.tls.ca_dir / "ca.pem");
  sites_test::Program openssl;
  openssl.path = "/usr/bin/openssl";
  openssl.args = {"rehash", by_dir.tls.ca_dir.string()};
  const auto rehash = sites_test::run_program(openssl);
  ASSERT_EQ(rehash.status, 0) << rehash.err;
  RedisRateStore store(by_dir);
  EXPECT_EQ(check(store, "dir.example", kNow).state.count, 1);
}

TEST_F(RedisTlsTest, RefusedPeersAreNamedClearly) {
  auto server = tls_server(files_);
  auto expired = tls_server(files_, true);
  struct Case {
    const char* name;
    std::string url;
    std::filesystem::path ca;
    std::string server_name;
    const char* says;
  } cases[] = {
      {"wrong name", server->tls_url(), files_.ca_cert, "redis.invalid", "hostname mismatch"},
      {"unknown CA", server->tls_url(), files_.other_ca_cert, "",
       "self-signed certificate in certificate chain"},
      {"expired", expired->tls_url(), files_.ca_cert, "", "certificate has expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RedisRateStoreOptions o = tls_options(c.url, files_);
    o.tls.ca_file = c.ca;
    o.tls.server_name = c.server_name;
    RedisRateStore store(o);
    EXPECT_THAT(
        [&] { check(store, "tls.example", kNow); },
        ThrowsWhere<RateStoreUnavailable>(
            std::string("TLS handshake failed: the server's certificate was refused: ") + c.says));
  }
}

TEST_F(RedisTlsTest, AClientCertificateIsSentWhenGiven) {
  auto server = tls_server(files_, false, true);
  RedisRateStoreOptions o = tls_options(server->tls_url(), files_);
  {
    RedisRateStore store(o);
    // TLS 1.3 finishes the client's side of the handshake before the server has looked at
    // the client's certificate: the server's alert comes after, or only its reset when the
    // alert is lost with the connection.
    try {
      check(store, "client.example", kNow);
      ADD_FAILURE() << "accepted without a client certificate";
    } catch (const RateStoreUnavailable& e) {
      EXPECT_THAT(e.what(), ::testing::ContainsRegex(
                                "alert certificate required|closed the connection|reset by peer"));
    }
  }
  o.tls.cert_file = files_.client_cert;
  o.tls.key_file = files_.client_key;
  RedisRateStore store(o);
  EXPECT_EQ(check(store, "client.example", kNow).state.count, 1);
}

TEST_F(RedisTlsTest, BadTlsSettingsAreRefusedWhenTheStoreIsMade) {
  auto server = tls_server(files_);
  struct Case {
    const char* name;
    RedisTlsOptions tls;
    std::string says;
  } cases[] = {
      {"missing CA file",
       {dir_ / "none.pem", {}, {}, {}, ""},
       "RATE_LIMIT_REDIS_TLS_CA_FILE \"" + (dir_ / "none.pem").string() + "\": "},
      {"a key as CA file",
       {files_.server_key, {}, {}, {}, ""},
       "RATE_LIMIT_REDIS_TLS_CA_FILE \"" + files_.server_key.string() +
           "\": holds no PEM certificate"},
      {"CA dir not a directory",
       {{}, files_.ca_cert, {}, {}, ""},
       "RATE_LIMIT_REDIS_TLS_CA_DIR \"" + files_.ca_cert.string() + "\": is not a directory"},
      {"certificate without key",
       {files_.ca_cert, {}, files_.client_cert, {}, ""},
       "RATE_LIMIT_REDIS_TLS_CERT_FILE and RATE_LIMIT_REDIS_TLS_KEY_FILE go together"},
      {"key of another certificate",
       {files_.ca_cert, {}, files_.client_cert, files_.server_key, ""},
       "RATE_LIMIT_REDIS_TLS_KEY_FILE \"" + files_.server_key.string() +
           "\": is not the key of RATE_LIMIT_REDIS_TLS_CERT_FILE"},
      {"a certificate as key",
       {files_.ca_cert, {}, files_.client_cert, files_.client_cert, ""},
       "RATE_LIMIT_REDIS_TLS_KEY_FILE \"" + files_.client_cert.string() +
           "\": holds no unencrypted PEM private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RedisRateStoreOptions o;
    o.url = server->tls_url();
    o.tls = c.tls;
    EXPECT_THAT([&] { RedisRateStore store(o); }, ThrowsWhere<core::ConfigError>(c.says));
  }
  // Plain URLs never read the TLS files.
  RedisRateStoreOptions plain;
  plain.url = server->unix_url();
  plain.tls.ca_file = dir_ / "none.pem";
  EXPECT_NO_THROW(RedisRateStore store(plain));
}

TEST_F(RedisTlsTest, TheWrongProtocolOnEitherSideFailsWithinTheDeadline) {
  auto tls = tls_server(files_);
  RedisServer plain(RedisServer::Options{
      .tcp = true, .password = "", .extra = {}, .sentinel_monitor = "", .tls = false});
  struct Case {
    const char* name;
    std::string url;
    const char* says;
  } cases[] = {
      // The server waits for the end of a line that the handshake never sends.
      {"rediss:// to a plain port", "rediss://127.0.0.1:" + std::to_string(plain.port()),
       "timed out in the TLS handshake"},
      // The server resets the connection or closes it, as its TLS stack decides.
      {"redis:// to a TLS port", "redis://127.0.0.1:" + std::to_string(tls->tls_port()),
       "Connection reset by peer|the server closed the connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RedisRateStoreOptions o = tls_options(c.url, files_);
    o.timeout = 500ms;
    RedisRateStore store(o);
    const auto started = std::chrono::steady_clock::now();
    try {
      check(store, "proto.example", kNow);
      ADD_FAILURE() << "no error";
    } catch (const RateStoreUnavailable& e) {
      EXPECT_THAT(e.what(), ::testing::ContainsRegex(c.says));
    }
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, 500ms + 400ms) << std::chrono::duration<double>(took).count();
  }
}

// A server that stops in the middle of the handshake and is killed there: the check costs one
// deadline, and the failure policy answers the next check at once.
TEST_F(RedisTlsTest, AServerKilledMidHandshakeCostsOneDeadlineThenThePolicy) {
  auto server = tls_server(files_);
  RedisRateStoreOptions o = tls_options(server->tls_url(), files_);
  o.timeout = 200ms;
  auto store = std::make_shared<RedisRateStore>(o);
  ::kill(server->pid(), SIGSTOP);  // the kernel still accepts; no handshake reply comes
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THAT([&] { check(*store, "handshake.example", kNow); },
              ThrowsWhere<RateStoreUnavailable>("timed out in the TLS handshake"));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 200ms + 400ms);
  server->kill_hard();

  SiteLimiters limiters([] { return kNow; }, store, core::RateLimitOnError::open,
                        core::RateLimitClock::client);
  limiters.build({sites_test::limited_site("handshake.example", 60, 3, 10)});
  for (int i = 0; i < 2; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const Status answer = limiters.check("handshake.example");
    EXPECT_FALSE(answer.refused);
    // The first call fails at once (the server is gone), the second is not tried at all.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms + 400ms);
  }
}

// Children forked while the parent's threads keep checking over TLS: each child makes its own
// connections and sessions (sharing the parent's would mix the records of two processes and
// break both), and the parent goes on unharmed.
TEST_F(RedisTlsTest, ChildrenForkedDuringChecksUseSessionsOfTheirOwn) {
  auto server = tls_server(files_);
  RedisRateStore store(tls_options(server->tls_url(), files_));
  ASSERT_EQ(check(store, "parent.example", kNow).state.count, 1);
  std::atomic<bool> stop{false};
  std::atomic<int> parent_errors{0};
  std::vector<std::thread> threads;
  // The sanitizers' allocators can be inherited locked from threads that allocate at the fork
  // (tests/sites_helper_fork_test.cpp); there the children are forked from a quiet parent.
  const int parent_threads = sites_test::kAddressSanitizer || sites_test::kThreadSanitizer ? 0 : 3;
  for (int t = 0; t < parent_threads; ++t) {
    threads.emplace_back([&, t] {
      const std::string domain = "parent" + std::to_string(t) + ".example";
      for (int i = 0; !stop.load(); ++i) {
        try {
          store.peek({domain, {}, core::RateLimitClock::client, kNow + i, std::nullopt});
        } catch (...) {
          parent_errors.fetch_add(1);
        }
      }
    });
  }
  const sites_test::ForkedRun run = sites_test::fork_children(4, 3ms, 10s, [&] {
    const std::string domain = "child" + std::to_string(::getpid()) + ".example";
    for (int i = 0; i < 5; ++i) {
      if (check(store, domain, kNow + i).state.count != std::min(i + 1, 2)) return 1;
    }
    return 0;
  });
  stop = true;
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(run.all_finished()) << run.report;
  EXPECT_EQ(parent_errors.load(), 0);
  EXPECT_EQ(check(store, "parent.example", kNow + 1).state.count, 2);
}

// The options of a server's TLS port with the test's certificates, and TLS on its own
// connections to other servers (a Sentinel's to its masters, a cluster node's to the others).
std::vector<std::string> tls_port_options(const TlsFiles& f) {
  return {"--tls-cert-file",    f.server_cert.string(),
          "--tls-key-file",     f.server_key.string(),
          "--tls-ca-cert-file", f.ca_cert.string(),
          "--tls-auth-clients", "no",
          "--tls-replication",  "yes"};
}

// rediss-sentinel://: the Sentinel is asked over TLS, and names the master by its TLS port
// (it watches it over TLS), which is reached over TLS too. A CA that vouches for neither is
// refused on the way to the Sentinel, and said so.
TEST_F(RedisTlsTest, ASentinelAndTheMasterItNamesAreReachedOverTls) {
  auto primary = tls_server(files_);
  RedisServer::Options watch;
  watch.tls = true;
  watch.sentinel_monitor = "sites 127.0.0.1 " + std::to_string(primary->tls_port()) + " 1";
  watch.extra = tls_port_options(files_);
  RedisServer sentinel(watch);
  RedisRateStoreOptions o = tls_options(
      "rediss-sentinel://127.0.0.1:" + std::to_string(sentinel.tls_port()) + "/sites", files_);
  {
    RedisRateStore store(o);
    EXPECT_EQ(check(store, "sentinel.example", kNow).state.count, 1);
    EXPECT_EQ(check(store, "sentinel.example", kNow + 1).state.count, 2);
  }
  EXPECT_EQ(primary->run({"EXISTS", "siteshelper:rl:v1:{sentinel.example}"}), "1");
  o.tls.ca_file = files_.other_ca_cert;
  RedisRateStore refused(o);
  EXPECT_THAT([&] { check(refused, "sentinel.example", kNow + 2); },
              ThrowsWhere<RateStoreUnavailable>(
                  "no primary found through the sentinels (redis at 127.0.0.1:" +
                  std::to_string(sentinel.tls_port()) +
                  ": TLS handshake failed: the server's certificate was refused: "
                  "self-signed certificate in certificate chain)"));
}

// rediss-cluster://: three primaries that speak TLS among themselves and name one another by
// their TLS ports. Checks of sites over every primary work; a CA that vouches for no node
// is refused, and said so.
TEST_F(RedisTlsTest, AClusterIsReachedOverTls) {
  sites_test::RedisTestCluster cluster(3, 0, &files_);
  RedisRateStoreOptions o = tls_options(cluster.url(), files_);
  {
    RedisRateStore store(o);
    for (int d = 0; d < 12; ++d) {  // 12 sites: every primary holds some of them
      const std::string domain = "c" + std::to_string(d) + ".example";
      EXPECT_EQ(check(store, domain, kNow).state.count, 1) << domain;
      EXPECT_EQ(check(store, domain, kNow + 1).state.count, 2) << domain;
    }
  }
  int holding = 0;
  for (auto& node : cluster.nodes()) holding += node->run({"DBSIZE"}) != "0";
  EXPECT_EQ(holding, 3);
  o.tls.ca_file = files_.other_ca_cert;
  RedisRateStore refused(o);
  EXPECT_THAT([&] { check(refused, "c0.example", kNow + 2); },
              ThrowsWhere<RateStoreUnavailable>(
                  "TLS handshake failed: the server's certificate was refused: "
                  "self-signed certificate in certificate chain"));
}

// The conformance table of every store, over TLS.
struct TlsServerAndStore {
  explicit TlsServerAndStore(const std::filesystem::path& dir)
      : files(sites_test::make_tls_files(dir)),
        server(tls_server(files)),
        store(tls_options(server->tls_url(), files)) {}
  TlsFiles files;
  std::unique_ptr<RedisServer> server;
  RedisRateStore store;
};

std::vector<sites_test::StoreFactory> tls_factories() {
  if (RedisServer::binary().empty()) return {};
  return {{"redis_tls", [](const std::filesystem::path& dir) {
             auto both = std::make_shared<TlsServerAndStore>(dir);
             return std::shared_ptr<RateStateStore>(both, &both->store);
           }}};
}

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(RateStoreConformance);
INSTANTIATE_TEST_SUITE_P(RedisTls, RateStoreConformance, ::testing::ValuesIn(tls_factories()),
                         sites_test::store_factory_name);

}  // namespace
}  // namespace siteshelper::helper::sites
