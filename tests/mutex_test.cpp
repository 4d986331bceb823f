#include "app/utils/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <utility>

#include "app/utils/held_across_fork.h"
#include "tests/support/forked.h"
#include "tests/support/sanitizers.h"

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

// A thread that takes `mutex`, says so, and holds it until told to let go.
class Holder {
 public:
  explicit Holder(Mutex& mutex)
      : thread_([this, &mutex] {
          MutexLock lock(mutex);
          holding_ = true;
          while (!release_) std::this_thread::yield();
        }) {
    while (!holding_) std::this_thread::yield();
  }
  ~Holder() {
    release_ = true;
    thread_.join();
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

 private:
  std::atomic<bool> holding_{false}, release_{false};
  std::thread thread_;
};

constexpr auto kChildDeadline = std::chrono::seconds(5);

// A child finds a mutex that another thread held at the fork free, is told once that what it
// guards may be half-changed, and can hand it on to threads of its own; a mutex that was
// free says nothing.
TEST(MutexAfterFork, AChildTakesALockAnotherThreadHeldAtTheFork) {
  Mutex held, free;
  const Holder holder(held);
  const auto run = sites_test::fork_children(1, {}, kChildDeadline, [&] {
    bool told = false, told_again = true, told_free = true;
    {
      MutexLock lock(held);
      told = lock.held_at_fork();
    }
    {
      MutexLock lock(held);
      told_again = lock.held_at_fork();
    }
    {
      MutexLock lock(free);
      told_free = lock.held_at_fork();
    }
    return told && !told_again && !told_free ? 0 : 1;
  });
  EXPECT_TRUE(run.all_finished()) << run.report;
}

// A grandchild forked while its parent's threads took turns on an inherited lock: every
// generation finds it free.
TEST(MutexAfterFork, EachGenerationFindsItFree) {
  if (sites_test::kThreadSanitizer) {
    GTEST_SKIP() << "ThreadSanitizer ends a child of a threaded process that starts a thread";
  }
  Mutex mutex;
  const Holder holder(mutex);
  const auto run = sites_test::fork_children(1, {}, kChildDeadline, [&] {
    const Holder child_holder(mutex);  // the child's own thread holds the adopted lock now
    const auto grandchild = sites_test::fork_children(1, {}, kChildDeadline, [&] {
      MutexLock lock(mutex);
      return lock.held_at_fork() ? 0 : 1;
    });
    return grandchild.all_finished() ? 0 : 2;
  });
  EXPECT_TRUE(run.all_finished()) << run.report;
}

// fork() waits for a lock named by HeldAcrossFork: the child never sees what it guards half
// done.
TEST(HeldAcrossFork, ForkWaitsUntilTheLockIsLetGo) {
  Mutex mutex;
  const siteshelper::utils::HeldAcrossFork waited_for(mutex);
  std::atomic<int> phase{0};
  std::atomic<bool> inside{false}, forked{false};
  std::thread worker([&] {
    {
      MutexLock lock(mutex);
      inside = true;
      phase = 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      phase = 2;
    }
    while (!forked) std::this_thread::yield();  // still running at the fork, as a host's are
  });
  while (!inside) std::this_thread::yield();
  const auto run = sites_test::fork_children(1, {}, kChildDeadline, [&] {
    MutexLock lock(mutex);
    return phase == 2 && !lock.held_at_fork() ? 0 : 1;
  });
  forked = true;
  worker.join();
  EXPECT_TRUE(run.all_finished()) << run.report;
}

}  // namespace
