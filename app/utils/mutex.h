// A std::mutex the thread-safety analysis can see, and its scoped lock.
//
// Mutex is std::mutex with annotated lock() and unlock(), so members may be declared
// SITES_GUARDED_BY it (app/utils/thread_annotations.h). MutexLock holds it for a scope.
// std::lock_guard and std::unique_lock work on a Mutex too, but the analysis does not see
// them take it; use MutexLock wherever guarded members are touched.
//
// Thread-safe, as std::mutex is.
#ifndef SITESHELPER_UTILS_MUTEX_H_
#define SITESHELPER_UTILS_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "app/utils/export.h"
#include "app/utils/thread_annotations.h"

namespace siteshelper::utils {

class SITESHELPER_EXPORT SITES_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() SITES_ACQUIRE() { mutex_.lock(); }
  void unlock() SITES_RELEASE() { mutex_.unlock(); }
  bool try_lock() SITES_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  // The mutex itself, for code that needs a std::mutex (a std::unique_lock handed to a
  // caller); the analysis does not follow what is done with it.
  std::mutex& native() SITES_RETURN_CAPABILITY(this) { return mutex_; }

 private:
  std::mutex mutex_;
};

class SITESHELPER_EXPORT SITES_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) SITES_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() SITES_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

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
