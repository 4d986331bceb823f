#include "app/utils/singleton.h"

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/errors.h"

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

}  // namespace
