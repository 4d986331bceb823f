// Children forked while other threads are inside the helper: every lock a child can meet
// (a limiter's, the merge lock, the guard's, each state store's own) may have been held at
// the fork by a thread the child does not have, and the child must still finish its own
// checks, with a store that still answers. One case per place the limiters' state can live.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/config.h"
#include "app/helper/sites/memory_rate_store.h"
#include "app/helper/sites/redis_rate_store.h"
#include "app/helper/sites/sites_helper.h"
#include "app/helper/sites/sqlite_rate_store.h"
#include "app/utils/pickle/pickle.h"
#include "tests/support/forked.h"
#include "tests/support/keys.h"
#include "tests/support/redis_server.h"
#include "tests/support/sites.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using app::helper::sites::RateStateStore;
using app::helper::sites::SitesHelper;
using app::helper::sites::SitesHelperOptions;
using app::utils::Value;

constexpr int kThreads = 4;
constexpr int kChildren = 24;
constexpr auto kForkGap = 3ms;
// A child's few checks take milliseconds; this leaves room for a loaded machine.
constexpr auto kChildDeadline = 3s;

// Every check of the hot site is allowed and recorded, so the stores write on each one.
const std::vector<app::db::Site> kSites = {
    sites_test::limited_site("hot.example", 3600, 1'000'000'000, {}),
    sites_test::limited_site("spaced.example", {}, {}, 3600),
};

std::string catalogue() {
  Value top = Value::new_dict();
  for (const app::db::Site& site : kSites) {
    Value definition = Value::new_dict();
    definition.as_dict().set(Value("domain"), Value("https://" + site.domain + "/"));
    definition.as_dict().set(Value("name"), Value(site.domain));
    top.as_dict().set(Value(site.domain), definition);
  }
  return app::utils::pickle::dumps(top);
}

// What a child does with the helper it inherited: each kind of call once per site. Exit 0
// when every call answered and none of them failed at the store.
int use_in_child(SitesHelper& helper) {
  const std::uint64_t failures = helper.rate_store_condition().failures;
  for (const app::db::Site& site : kSites) {
    helper.check(site.domain);
    helper.status(site.domain);
    helper.check_with_status(site.domain);
    if (helper.get_indexer(site.domain) == nullptr) return 3;
  }
  if (helper.get_indexers().size() != kSites.size()) return 4;
  return helper.rate_store_condition().failures == failures ? 0 : 2;
}

class ForkDuringChecks : public ::testing::TestWithParam<const char*> {
 protected:
  std::shared_ptr<RateStateStore> make_store() {
    const std::string kind = GetParam();
    if (kind == "memory") return std::make_shared<app::helper::sites::MemoryRateStore>();
    if (kind == "sqlite") {
      return std::make_shared<app::helper::sites::SqliteRateStore>(dir_ / "ratelimit.db");
    }
    if (kind == "redis") {
      redis_ = std::make_unique<sites_test::RedisServer>();
      app::helper::sites::RedisRateStoreOptions o;
      o.url = redis_->unix_url();
      o.timeout = 2s;
      return std::make_shared<app::helper::sites::RedisRateStore>(o);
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
  auto settings = std::make_shared<app::core::Settings>();
  settings->CONFIG_DIR = dir_ / "data";
  settings->INNER_CONFIG_PATH = dir_ / "inner";
  settings->set_site_definition_key(sites_test::kTestKey, "test");
  sites_test::write_file(dir_ / "inner" / "sites" / "user.sites.bin", "sealed");
  SitesHelperOptions o;
  o.settings = settings;
  o.site_store = std::make_shared<sites_test::ListedSites>(kSites);
  o.state_store = make_store();
  o.decrypt = [plaintext = catalogue()](std::string_view, std::string_view) { return plaintext; };
  SitesHelper helper(o);

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!stop.load(std::memory_order_relaxed)) {
        helper.check("hot.example");
        helper.check_with_status("spaced.example");
        helper.status("hot.example");
        helper.rate_store_condition();
        if (t == 0) helper.get_indexers();
      }
    });
  }
  const sites_test::ForkedRun run = sites_test::fork_children(kChildren, kForkGap, kChildDeadline,
                                                              [&] { return use_in_child(helper); });
  stop = true;
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(run.all_finished()) << run.hung << " of " << kChildren << " children hung, "
                                  << run.failed << " failed:\n"
                                  << run.report;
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
