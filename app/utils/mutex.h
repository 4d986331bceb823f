// A std::mutex the thread-safety analysis can see, safe in a child after fork(); and its
// scoped lock.
//
// Mutex is a std::mutex with annotated lock() and unlock(), so members may be declared
// SITES_GUARDED_BY it (app/utils/thread_annotations.h). MutexLock holds it for a scope.
// std::lock_guard and std::unique_lock work on a Mutex too, but the analysis does not see
// them take it; use MutexLock wherever guarded members are touched.
//
// fork(): a child has only the thread that forked, so a lock another thread held at the
// fork would stay taken there for ever. A Mutex notices, the first time it is taken in a
// process forked since it was last taken, whether that happened (fork_generation() tells
// the processes apart), and if so leaves the inherited lock as it is and uses a fresh one
// from then on. What it guards may then be half-changed: MutexLock::held_at_fork() says so,
// once, to the first holder, who puts it right (or starts it afresh). Do not call fork()
// while holding a Mutex yourself.
//
// Thread-safe, as std::mutex is.
#ifndef SITESHELPER_UTILS_MUTEX_H_
#define SITESHELPER_UTILS_MUTEX_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

#include "app/utils/export.h"
#include "app/utils/thread_annotations.h"

namespace siteshelper::utils {

namespace mutex_detail {
// Counted in each child by a pthread_atfork handler that loading the library installs.
SITESHELPER_EXPORT extern std::atomic<std::uint32_t> forks;
}  // namespace mutex_detail

// How many fork()s separate this process from the one that loaded the library: 0 there,
// its parent's number plus one in a child. Cheap enough to ask on every call.
inline std::uint32_t fork_generation() noexcept {
  return mutex_detail::forks.load(std::memory_order_relaxed);
}

class SITESHELPER_EXPORT SITES_CAPABILITY("mutex") Mutex {
 public:
  // constexpr, so that a static Mutex is ready before any constructor runs.
  constexpr Mutex() noexcept = default;
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() SITES_ACQUIRE() { current().lock(); }
  void unlock() SITES_RELEASE() { active_->unlock(); }
  bool try_lock() SITES_TRY_ACQUIRE(true) { return current().try_lock(); }

  // The mutex itself, for code that needs a std::mutex (a std::unique_lock handed to a
  // caller); the analysis does not follow what is done with it.
  std::mutex& native() SITES_RETURN_CAPABILITY(this) { return current(); }

  // True once, to a holder, after a fork() that caught another thread holding this mutex.
  // Ask it only holding the lock (MutexLock::held_at_fork() does).
  bool take_held_at_fork() noexcept { return std::exchange(held_at_fork_, false); }

 private:
  std::mutex& current() {
    if (generation_.load(std::memory_order_acquire) != fork_generation()) [[unlikely]] {
      adopt();
    }
    return *active_;
  }
  // First use in a process forked since the last: keeps the lock when it was free at the
  // fork, else replaces it.
  void adopt();

  std::mutex own_;
  std::mutex* active_ = &own_;
  // fork_generation() of the process this mutex was last checked in (a new one checks once
  // more in a child); a flag beside it while adopt() runs.
  std::atomic<std::uint32_t> generation_{0};
  bool held_at_fork_ = false;
};

class SITESHELPER_EXPORT SITES_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) SITES_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() SITES_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Whether a thread of the parent held the mutex at the fork() that made this process, so
  // that what it guards may be half-changed. True for the first holder after that fork only.
  bool held_at_fork() noexcept { return mutex_.take_held_at_fork(); }

  // Waits on `cv` until `ready()` holds, letting the mutex go while asleep, as
  // std::condition_variable::wait does; the lock is held again on return. `ready` runs with
  // the lock held: annotate a lambda SITES_REQUIRES(the mutex).
  template <typename Predicate>
  void wait(std::condition_variable& cv, Predicate ready) {
    std::unique_lock<std::mutex> lock(mutex_.native(), std::adopt_lock);
    cv.wait(lock, std::move(ready));
    lock.release();  // still locked: the destructor of this MutexLock unlocks
  }
  // As wait(), giving up at `deadline`; returns ready().
  template <typename Clock, typename Duration, typename Predicate>
  bool wait_until(std::condition_variable& cv,
                  const std::chrono::time_point<Clock, Duration>& deadline, Predicate ready) {
    std::unique_lock<std::mutex> lock(mutex_.native(), std::adopt_lock);
    const bool result = cv.wait_until(lock, deadline, std::move(ready));
    lock.release();
    return result;
  }

 private:
  Mutex& mutex_;
};

}  // namespace siteshelper::utils

#endif  // SITESHELPER_UTILS_MUTEX_H_
