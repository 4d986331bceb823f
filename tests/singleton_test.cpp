#include "app/utils/singleton.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/errors.h"
#include "tests/support/forked.h"

namespace {

using sites_test::ThrowsWhat;

std::atomic<int> constructions{0};

struct Counted {
  Counted() { ++constructions; }
};

TEST(SingletonTest, FirstConstructionIsSharedByAllThreads) {
  std::vector<std::thread> threads;
  std::vector<Counted*> seen(16);
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] { seen[i] = &siteshelper::utils::Singleton<Counted>::instance(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(constructions.load(), 1);
  for (Counted* p : seen) EXPECT_EQ(p, seen[0]);
}

int attempts = 0;

struct FailsOnce {
  FailsOnce() {
    if (++attempts == 1) throw std::runtime_error("first construction fails");
  }
};

TEST(SingletonTest, ThrowingConstructionLeavesNoObjectAndIsRetried) {
  EXPECT_THAT([&] { siteshelper::utils::Singleton<FailsOnce>::instance(); },
              ThrowsWhat<std::runtime_error>("first construction fails"));
  FailsOnce& a = siteshelper::utils::Singleton<FailsOnce>::instance();
  FailsOnce& b = siteshelper::utils::Singleton<FailsOnce>::instance();
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(attempts, 2);
}

pid_t slow_parent = 0;
std::atomic<bool> slow_started{false}, slow_may_finish{false};

// In the test's process, its construction waits until told; in a child it does not.
struct SlowInParent {
  SlowInParent() {
    if (::getpid() != slow_parent) return;
    slow_started = true;
    while (!slow_may_finish) std::this_thread::yield();
  }
};

// A child forked while another thread is in the middle of the construction builds its own.
TEST(SingletonTest, AChildForkedDuringTheConstructionBuildsItsOwn) {
  slow_parent = ::getpid();
  std::thread first([] { siteshelper::utils::Singleton<SlowInParent>::instance(); });
  while (!slow_started) std::this_thread::yield();
  const auto run = sites_test::fork_children(1, {}, std::chrono::seconds(5), [] {
    SlowInParent& a = siteshelper::utils::Singleton<SlowInParent>::instance();
    return &a == &siteshelper::utils::Singleton<SlowInParent>::instance() ? 0 : 1;
  });
  slow_may_finish = true;
  first.join();
  EXPECT_TRUE(run.all_finished()) << run.report;
}

}  // namespace
