// The Redis store on a Redis Cluster made by the test (three primaries, a replica each): the
// key's slot, exact counts from many processes over every primary, a slot moved under the
// checks (ASK, then MOVED), a failover to a replica, and the conformance table of every store.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/helper/sites/rate/redis/redis_cluster_internal.h"
#include "app/helper/sites/rate/redis/redis_rate_store.h"
#include "tests/support/forked.h"
#include "tests/support/rate_store_conformance.h"
#include "tests/support/redis_cluster.h"

namespace siteshelper::helper::sites {
namespace {

using namespace std::chrono_literals;
using sites_test::RateStoreConformance;
using sites_test::RedisServer;
using sites_test::RedisTestCluster;
using sites_test::wait_until;

constexpr double kNow = 1714521600;

std::string key_of(const std::string& domain) { return "siteshelper:rl:v1:{" + domain + "}"; }
int slot_of(const std::string& domain) { return redis::cluster_key_slot(key_of(domain)); }

RedisRateStoreOptions options_for(const RedisTestCluster& cluster) {
  RedisRateStoreOptions o;
  o.url = cluster.url();
  o.timeout = 2s;
  return o;
}

RateReply check(RedisRateStore& store, const std::string& domain, const RateLimits& limits,
                double now) {
  return store.check({domain, limits, core::RateLimitClock::client, now, std::nullopt});
}

TEST(RedisClusterSlot, IsTheClustersOwnHash) {
  // Values CLUSTER KEYSLOT gives.
  EXPECT_EQ(redis::cluster_key_slot("foo"), 12182);
  EXPECT_EQ(redis::cluster_key_slot("{user1000}.following"), 3443);
  EXPECT_EQ(redis::cluster_key_slot("{user1000}.followers"), 3443);
  EXPECT_EQ(redis::cluster_key_slot("foo{}{bar}"), redis::cluster_key_slot("foo{}{bar}"));
  EXPECT_EQ(redis::cluster_key_slot("foo{}{bar}"), 8363);
  EXPECT_EQ(redis::cluster_key_slot("foo{{bar}}zap"), redis::cluster_key_slot("{bar"));
  // Every key of a site is in the site's slot, whatever its domain holds (but an empty
  // domain, whose empty tag counts for nothing).
  for (const std::string domain : {"a.example", "we}ird", "{x}", "a{b"}) {
    EXPECT_EQ(redis::cluster_key_slot("ns:rl:v1:{" + domain + "}"),
              redis::cluster_key_slot("ns:rl:v1:{" + domain + "}:other"))
        << domain;
  }
  auto moved = redis::parse_cluster_redirect("MOVED 3999 127.0.0.1:6381", false);
  ASSERT_TRUE(moved);
  EXPECT_FALSE(moved->ask);
  EXPECT_EQ(moved->slot, 3999);
  EXPECT_EQ(moved->node.describe(), "127.0.0.1:6381");
  auto ask = redis::parse_cluster_redirect("ASK 1 ::1:7000", true);
  ASSERT_TRUE(ask);
  EXPECT_TRUE(ask->ask && ask->node.tls);
  EXPECT_EQ(ask->node.describe(), "[::1]:7000");
  for (const char* bad : {"MOVED", "MOVED x 1.2.3.4:1", "MOVED 16384 h:1", "ASK 1 h:0", "ERR x"}) {
    EXPECT_FALSE(redis::parse_cluster_redirect(bad, false)) << bad;
  }
}

// The suite's tests share one cluster (they run in one process: tests/CMakeLists.txt), each
// on sites of its own; each finds the nodes it needs as the cluster is then, after the slots
// and failovers of the tests before it. A test that failed may have left the cluster half
// changed, so the next one gets a new cluster.
class RedisClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_REDIS();
    if (!shared_) shared_ = std::make_unique<RedisTestCluster>();
    cluster_ = shared_.get();
  }
  void TearDown() override {
    if (HasFailure()) shared_.reset();
  }
  static void TearDownTestSuite() { shared_.reset(); }

  static inline std::unique_ptr<RedisTestCluster> shared_;
  RedisTestCluster* cluster_ = nullptr;
};

// Moves `slot` from its primary to `target` as redis-cli --cluster reshard does: IMPORTING
// and MIGRATING, the keys moved with MIGRATE (a check of a moved key then gets ASK), and the
// slot given to the target on every node (MOVED from then on). False when a step fails.
bool move_slot(RedisTestCluster& cluster, int slot, RedisServer& source, RedisServer& target) {
  const std::string s = std::to_string(slot);
  if (target.run({"CLUSTER", "SETSLOT", s, "IMPORTING", cluster.id(source)}) != "OK" ||
      source.run({"CLUSTER", "SETSLOT", s, "MIGRATING", cluster.id(target)}) != "OK") {
    return false;
  }
  while (true) {
    const std::string keys = source.run({"CLUSTER", "GETKEYSINSLOT", s, "100"});
    if (keys.empty()) break;
    std::vector<std::string> migrate = {
        "MIGRATE", "127.0.0.1", std::to_string(target.port()), "", "0", "5000", "KEYS"};
    for (std::size_t at = 0, end = 0; at <= keys.size(); at = end + 1) {
      end = std::min(keys.find('\n', at), keys.size());
      migrate.push_back(keys.substr(at, end - at));
    }
    if (source.run(migrate) != "OK") return false;
  }
  // The two primaries first; the others learn it from them too (replicas refuse SETSLOT).
  bool ok = target.run({"CLUSTER", "SETSLOT", s, "NODE", cluster.id(target)}) == "OK" &&
            source.run({"CLUSTER", "SETSLOT", s, "NODE", cluster.id(target)}) == "OK";
  for (auto& node : cluster.nodes())
    node->run({"CLUSTER", "SETSLOT", s, "NODE", cluster.id(target)});
  return ok;
}

// The primary of a slot other than `not_port`'s.
RedisServer& another_primary(RedisTestCluster& cluster, int not_port) {
  for (int slot : {0, 5461, 10923}) {
    const int port = cluster.owner_port(slot);
    if (port != not_port) return cluster.at_port(port);
  }
  throw std::runtime_error("one primary only");
}

// 8 processes, each with its own store, check the same 60 domains (spread over every
// primary) 24 times each, while the slot of one of them moves to another primary; the count
// rule allows 5 per run, so exactly 5 per domain pass.
TEST_F(RedisClusterTest, EightProcessesOverEveryPrimaryStayExactWhileASlotMoves) {
  constexpr int kDomains = 60;
  // allowed[d]: checks of domain d allowed; then the redirections the children met, how many
  // checking children have started, and a count that hands out the children's roles.
  constexpr int kRedirected = kDomains, kStarted = kDomains + 1, kRoles = kDomains + 2;
  constexpr int kSlots = kDomains + 3;
  auto* allowed = static_cast<std::atomic<int>*>(::mmap(nullptr, sizeof(std::atomic<int>) * kSlots,
                                                        PROT_READ | PROT_WRITE,
                                                        MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(allowed, MAP_FAILED);
  for (int d = 0; d < kSlots; ++d) new (&allowed[d]) std::atomic<int>(0);
  const RedisRateStoreOptions o = options_for(*cluster_);
  const int moving = slot_of("d0.example");
  RedisServer& source = cluster_->at_port(cluster_->owner_port(moving));
  RedisServer& target = another_primary(*cluster_, source.port());
  // One more child moves the slot once the others are running (a thread of this process
  // would have to allocate while they are forked, which can leave a sanitizer's allocator
  // locked in them).
  std::atomic<int>& roles = allowed[kRoles];
  const sites_test::ForkedRun run = sites_test::fork_children(9, 0ms, 60s, [&] {
    if (roles.fetch_add(1) == 8) {
      wait_until([&] { return allowed[kStarted].load() == 8; }, 30);
      return move_slot(*cluster_, moving, source, target) ? 0 : 1;
    }
    RedisRateStore store(o);
    allowed[kStarted].fetch_add(1);
    for (int round = 0; round < 24; ++round) {
      for (int d = 0; d < kDomains; ++d) {
        const std::string domain = "d" + std::to_string(d) + ".example";
        if (check(store, domain, {3600, 5, 0}, kNow + round).allowed()) allowed[d].fetch_add(1);
      }
    }
    allowed[kRedirected].fetch_add(static_cast<int>(store.redis_counters().rediscoveries));
    return 0;
  });
  EXPECT_TRUE(run.all_finished()) << run.report;
  EXPECT_GT(allowed[kRedirected].load(), 0);  // the slot moved while they checked
  EXPECT_EQ(cluster_->owner_port(moving), target.port());
  std::set<int> primaries;
  for (int d = 0; d < kDomains; ++d) {
    EXPECT_EQ(allowed[d].load(), 5) << d;
    primaries.insert(cluster_->owner_port(slot_of("d" + std::to_string(d) + ".example")));
  }
  EXPECT_EQ(primaries.size(), 3u);
  ::munmap(allowed, sizeof(std::atomic<int>) * kSlots);
}

// A slot moved from one primary to another while it is in use: first the new key of the slot
// is made on the importing node (ASK), then the moved key is found there (ASK), then the slot
// belongs to it (MOVED); every count goes on exactly.
TEST_F(RedisClusterTest, ASlotMovedUnderTheChecksKeepsTheCounts) {
  const std::string stay = "moving.example";
  const int slot = slot_of(stay);
  std::string fresh;  // another site in the same slot
  for (int i = 0; fresh.empty(); ++i) {
    const std::string candidate = "fresh" + std::to_string(i) + ".example";
    if (slot_of(candidate) == slot) fresh = candidate;
  }
  RedisServer& source = cluster_->at_port(cluster_->owner_port(slot));
  RedisServer* target = &another_primary(*cluster_, source.port());
  RedisRateStore store(options_for(*cluster_));
  const RateLimits limits{3600, 100, 0};
  EXPECT_EQ(check(store, stay, limits, kNow).state.count, 1);
  EXPECT_EQ(check(store, stay, limits, kNow + 1).state.count, 2);

  const std::string slot_text = std::to_string(slot);
  ASSERT_EQ(target->run({"CLUSTER", "SETSLOT", slot_text, "IMPORTING", cluster_->id(source)}),
            "OK");
  ASSERT_EQ(source.run({"CLUSTER", "SETSLOT", slot_text, "MIGRATING", cluster_->id(*target)}),
            "OK");
  // A key the source does not have: ASK sends it to the target.
  EXPECT_EQ(check(store, fresh, limits, kNow + 2).state.count, 1);
  EXPECT_EQ(target->run({"CLUSTER", "COUNTKEYSINSLOT", slot_text}), "1");
  // A key the source still has is served there.
  EXPECT_EQ(check(store, stay, limits, kNow + 3).state.count, 3);
  ASSERT_EQ(source.run({"MIGRATE", "127.0.0.1", std::to_string(target->port()), "", "0", "5000",
                        "KEYS", key_of(stay)}),
            "OK");
  EXPECT_EQ(check(store, stay, limits, kNow + 4).state.count, 4);  // ASK: moved with its state
  for (auto& node : cluster_->nodes()) {
    node->run({"CLUSTER", "SETSLOT", slot_text, "NODE", cluster_->id(*target)});
  }
  EXPECT_EQ(check(store, stay, limits, kNow + 5).state.count, 5);  // MOVED
  EXPECT_EQ(check(store, fresh, limits, kNow + 6).state.count, 2);
  EXPECT_EQ(cluster_->owner_port(slot), target->port());
  EXPECT_GE(store.redis_counters().rediscoveries, 3u);
}

// A replica taking over from its primary (CLUSTER FAILOVER): the state is on the new
// primary, and the client follows the old primary's MOVED there.
TEST_F(RedisClusterTest, AFailoverKeepsTheStateAndTheClientFollows) {
  const std::string domain = "failover.example";
  const int slot = slot_of(domain);
  RedisServer& primary = cluster_->at_port(cluster_->owner_port(slot));
  RedisServer* replica = nullptr;
  for (auto& node : cluster_->nodes()) {
    if (node.get() != &primary &&
        node->run({"ROLE"}).find(std::to_string(primary.port())) != std::string::npos) {
      replica = node.get();
    }
  }
  ASSERT_NE(replica, nullptr);
  RedisRateStore store(options_for(*cluster_));
  const RateLimits limits{3600, 100, 0};
  EXPECT_EQ(check(store, domain, limits, kNow).state.count, 1);
  EXPECT_EQ(check(store, domain, limits, kNow + 1).state.count, 2);
  // A manual failover gives up after 5 s when the primary does not pause in time (a loaded
  // machine): asked again then.
  bool switched = false;
  for (int attempt = 0; attempt < 3 && !switched; ++attempt) {
    ASSERT_EQ(replica->run({"CLUSTER", "FAILOVER"}), "OK");
    switched = wait_until(
        [&] {
          return replica->run({"ROLE"}).starts_with("master") &&
                 primary.run({"ROLE"}).starts_with("slave");
        },
        6);
  }
  ASSERT_TRUE(switched);
  EXPECT_EQ(check(store, domain, limits, kNow + 2).state.count, 3);
  EXPECT_EQ(check(store, domain, limits, kNow + 3).state.count, 4);
}

// The conformance table of every store, on a cluster: one cluster for the suite's tests
// (they run in one process: tests/CMakeLists.txt), each test's store in a namespace of its own.
std::vector<sites_test::StoreFactory> cluster_factories() {
  if (RedisServer::binary().empty()) return {};
  return {{"redis_cluster", [](const std::filesystem::path&) {
             static RedisTestCluster cluster;
             static int stores = 0;
             RedisRateStoreOptions o = options_for(cluster);
             o.key_namespace = "conformance" + std::to_string(++stores);
             return std::shared_ptr<RateStateStore>(std::make_shared<RedisRateStore>(o));
           }}};
}

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(RateStoreConformance);
INSTANTIATE_TEST_SUITE_P(RedisCluster, RateStoreConformance,
                         ::testing::ValuesIn(cluster_factories()), sites_test::store_factory_name);

}  // namespace
}  // namespace siteshelper::helper::sites
