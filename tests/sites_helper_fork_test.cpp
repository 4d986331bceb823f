// Children forked while other threads are inside the helper: every lock a child can meet
// (a limiter's, the merge lock, the guard's, each state store's own) may have been held at
// the fork by a thread the child does not have, and the child must still finish its own
// checks, with a store that still answers. One case per place the limiters' state can live.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/config.h"
#include "app/helper/sites/rate/memory_rate_store.h"
#include "app/helper/sites/rate/redis/redis_rate_store.h"
#include "app/helper/sites/rate/sqlite_rate_store.h"
#include "app/helper/sites/site_rate_limiter.h"
#include "app/helper/sites/sites_helper.h"
#include "app/utils/pickle/pickle.h"
#include "tests/support/forked.h"
#include "tests/support/keys.h"
#include "tests/support/redis_server.h"
#include "tests/support/sanitizers.h"
#include "tests/support/sites.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using siteshelper::helper::sites::RateStateStore;
using siteshelper::helper::sites::SitesHelper;
using siteshelper::helper::sites::SitesHelperOptions;
using siteshelper::utils::Value;

constexpr int kThreads = 4;
constexpr int kChildren = 12;
constexpr auto kForkGap = 3ms;
// A child's few checks take milliseconds; this leaves room for a loaded machine.
constexpr auto kChildDeadline = 3s;
// How long a fork waits for the workers to stop in their checks.
constexpr auto kParkingDeadline = 2s;

// The sanitizers' allocators (GCC 12's and clang 14's) can be inherited locked by a child of a
// process whose other threads allocate at the fork, whatever this library does.
constexpr bool kAllocatorSurvivesFork =
    !sites_test::kAddressSanitizer && !sites_test::kThreadSanitizer;

std::string worker_site(const char* kind, int worker) {
  return std::string(kind) + std::to_string(worker) + ".example";
}

// Each worker's own sites, so that the workers never wait for each other's limiter locks: one
// whose checks are all allowed and recorded (the stores write on each), one that refuses (a
// message with the local time).
std::vector<siteshelper::db::Site> sites() {
  std::vector<siteshelper::db::Site> all;
  for (int w = 0; w < kThreads; ++w) {
    all.push_back(sites_test::limited_site(worker_site("hot", w), 3600, 1'000'000'000, {}));
    all.push_back(sites_test::limited_site(worker_site("spaced", w), {}, {}, 3600));
  }
  return all;
}

std::string catalogue() {
  Value top = Value::new_dict();
  for (const siteshelper::db::Site& site : sites()) {
    Value definition = Value::new_dict();
    definition.as_dict().set(Value("domain"), Value("https://" + site.domain + "/"));
    definition.as_dict().set(Value("name"), Value(site.domain));
    top.as_dict().set(Value(site.domain), definition);
  }
  return siteshelper::utils::pickle::dumps(top);
}

// Stops the workers inside their checks at each fork, when asked: the helper reads its clock
// holding the limiter's lock, so there every worker holds one, and none is in the allocator.
// A pthread_atfork prepare handler (this test's, so run before the library's) waits for them.
class ForkGate {
 public:
  ForkGate() {
    static const int installed =
        ::pthread_atfork(&ForkGate::prepare, &ForkGate::after, &ForkGate::after);
    static_cast<void>(installed);
    active_gate = this;
  }
  ~ForkGate() { active_gate = nullptr; }
  ForkGate(const ForkGate&) = delete;
  ForkGate& operator=(const ForkGate&) = delete;

  void park_at_forks(bool park) { park_ = park; }
  double clock() {
    // A store that reads the clock again under its own lock (SQLite) is not parked there: the
    // library's fork handler waits for that lock, as it must.
    if (closing_.load() && !in_store) {
      parked_.fetch_add(1);
      while (closing_.load()) std::this_thread::yield();
      parked_.fetch_sub(1);
    }
    return siteshelper::helper::sites::wall_clock_seconds();
  }
  // Forks at which the workers did not all stop in time.
  int missed() const { return missed_.load(); }

 private:
  static void prepare() {
    ForkGate* gate = active_gate.load();
    if (gate == nullptr || !gate->park_) return;
    gate->closing_ = true;
    const auto until = std::chrono::steady_clock::now() + kParkingDeadline;
    while (gate->parked_.load() < kThreads) {
      if (std::chrono::steady_clock::now() >= until) {
        gate->missed_.fetch_add(1);
        break;
      }
      std::this_thread::yield();
    }
  }
  // In the child too, whose own checks read the clock.
  static void after() {
    if (ForkGate* gate = active_gate.load()) gate->closing_ = false;
  }

  static inline thread_local bool in_store = false;
  friend class MarkedStore;
  static inline std::atomic<ForkGate*> active_gate{nullptr};
  std::atomic<bool> park_{false}, closing_{false};
  std::atomic<int> parked_{0}, missed_{0};
};

// Marks the calls a worker makes inside the state store, so that ForkGate parks it only in
// the helper's own reading of the clock.
class MarkedStore : public RateStateStore {
 public:
  explicit MarkedStore(std::shared_ptr<RateStateStore> inner) : inner_(std::move(inner)) {}
  siteshelper::helper::sites::RateReply check(
      const siteshelper::helper::sites::RateRequest& r) override {
    return marked([&] { return inner_->check(r); });
  }
  siteshelper::helper::sites::RateReply peek(
      const siteshelper::helper::sites::RateRequest& r) override {
    return marked([&] { return inner_->peek(r); });
  }
  std::string_view backend() const noexcept override { return inner_->backend(); }
  bool shared() const noexcept override { return inner_->shared(); }
  siteshelper::helper::sites::RateStoreCounters counters() const override {
    return inner_->counters();
  }

 private:
  template <typename Call>
  static siteshelper::helper::sites::RateReply marked(Call&& call) {
    ForkGate::in_store = true;
    struct Unmark {
      ~Unmark() { ForkGate::in_store = false; }
    } unmark;
    return call();
  }
  std::shared_ptr<RateStateStore> inner_;
};

// What a child does with the helper it inherited: each kind of call once per site. Exit 0
// when every call answered and none of them failed at the store.
int use_in_child(SitesHelper& helper) {
  const std::uint64_t failures = helper.rate_store_condition().failures;
  for (const siteshelper::db::Site& site : sites()) {
    helper.check(site.domain);
    helper.status(site.domain);
    helper.check_with_status(site.domain);
    if (helper.get_indexer(site.domain) == nullptr) return 3;
  }
  if (helper.get_indexers().size() != sites().size()) return 4;
  return helper.rate_store_condition().failures == failures ? 0 : 2;
}

class ForkDuringChecks : public ::testing::TestWithParam<const char*> {
 protected:
  std::shared_ptr<RateStateStore> make_store() {
    const std::string kind = GetParam();
    if (kind == "memory") return std::make_shared<siteshelper::helper::sites::MemoryRateStore>();
    if (kind == "sqlite") {
      return std::make_shared<siteshelper::helper::sites::SqliteRateStore>(dir_ / "ratelimit.db");
    }
    if (kind == "redis") {
      redis_ = std::make_unique<sites_test::RedisServer>();
      siteshelper::helper::sites::RedisRateStoreOptions o;
      o.url = redis_->unix_url();
      o.timeout = 2s;
      return std::make_shared<siteshelper::helper::sites::RedisRateStore>(o);
    }
    return nullptr;  // each limiter keeps its own state
  }

  sites_test::TempDir dir_;
  std::unique_ptr<sites_test::RedisServer> redis_;
};

TEST_P(ForkDuringChecks, ChildrenFinishTheirOwnChecks) {
  if (std::string(GetParam()) == "redis" && sites_test::RedisServer::binary().empty()) {
    GTEST_SKIP() << "redis-server is not installed (scripts/setup.sh installs it)";
  }
  ForkGate gate;
  auto settings = std::make_shared<siteshelper::core::Settings>();
  settings->CONFIG_DIR = dir_ / "data";
  settings->INNER_CONFIG_PATH = dir_ / "inner";
  settings->set_site_definition_key(sites_test::kTestKey, "test");
  sites_test::write_file(dir_ / "inner" / "sites" / "user.sites.bin", "sealed");
  SitesHelperOptions o;
  o.settings = settings;
  o.clock = [&gate] { return gate.clock(); };
  o.site_store = std::make_shared<sites_test::ListedSites>(sites());
  if (auto store = make_store()) o.state_store = std::make_shared<MarkedStore>(store);
  o.decrypt = [plaintext = catalogue()](std::string_view, std::string_view) { return plaintext; };
  SitesHelper helper(o);

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w) {
    threads.emplace_back([&, w] {
      const std::string hot = worker_site("hot", w), spaced = worker_site("spaced", w);
      while (!stop.load(std::memory_order_relaxed)) {
        helper.check(hot);
        helper.check_with_status(spaced);
        helper.status(hot);
        helper.rate_store_condition();
        if (w == 0) helper.get_indexers();
      }
    });
  }
  const auto work = [&] { return use_in_child(helper); };
  // Forked while every worker holds a limiter's lock, then (where the allocator allows) at
  // whatever moment, which may find any other lock taken.
  gate.park_at_forks(true);
  const sites_test::ForkedRun parked =
      sites_test::fork_children(kChildren, kForkGap, kChildDeadline, work);
  gate.park_at_forks(false);
  sites_test::ForkedRun anywhere;
  if (kAllocatorSurvivesFork) {
    anywhere = sites_test::fork_children(kChildren, kForkGap, kChildDeadline, work);
  }
  stop = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(gate.missed(), 0) << "the workers did not all stop in their checks at a fork";
  EXPECT_TRUE(parked.all_finished())
      << "forked with the workers stopped in their checks: " << parked.hung << " of " << kChildren
      << " hung, " << parked.failed << " failed:\n"
      << parked.report;
  EXPECT_TRUE(anywhere.all_finished()) << "forked at any moment: " << anywhere.hung << " of "
                                       << kChildren << " hung, " << anywhere.failed << " failed:\n"
                                       << anywhere.report;
}

INSTANTIATE_TEST_SUITE_P(EachStore, ForkDuringChecks,
                         ::testing::Values("own limiters", "memory", "sqlite", "redis"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& c : name) {
                             if (c == ' ') c = '_';
                           }
                           return name;
                         });

}  // namespace
