#include "app/utils/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>
#include <utility>

namespace {

using siteshelper::utils::Mutex;
using siteshelper::utils::MutexLock;

// The waits hand the mutex to std::condition_variable and take it back: after each the lock
// must be held exactly once (TSan reports a double unlock), and a waiter must see the value
// the notifier wrote under the lock.
class Box {
 public:
  void put(int v) {
    MutexLock lock(mutex_);
    value_ = v;
    changed_.notify_all();
  }
  int take_when_set() {
    MutexLock lock(mutex_);
    lock.wait(changed_, [this]() SITES_REQUIRES(mutex_) { return value_ != 0; });
    return std::exchange(value_, 0);
  }
  bool set_before(std::chrono::milliseconds wait) {
    MutexLock lock(mutex_);
    return lock.wait_until(changed_, std::chrono::steady_clock::now() + wait,
                           [this]() SITES_REQUIRES(mutex_) { return value_ != 0; });
  }

 private:
  Mutex mutex_;
  std::condition_variable changed_;
  int value_ SITES_GUARDED_BY(mutex_) = 0;
};

TEST(MutexLock, WaitReturnsWithTheLockHeldOnceReady) {
  Box box;
  std::thread putter([&] { box.put(7); });
  EXPECT_EQ(box.take_when_set(), 7);
  putter.join();
  box.put(8);  // would deadlock had the wait left the mutex locked twice
  EXPECT_EQ(box.take_when_set(), 8);
}

TEST(MutexLock, WaitUntilGivesUpAtTheDeadlineWithTheLockHeld) {
  Box box;
  EXPECT_FALSE(box.set_before(std::chrono::milliseconds(5)));
  box.put(1);
  EXPECT_TRUE(box.set_before(std::chrono::milliseconds(5)));
}

}  // namespace
