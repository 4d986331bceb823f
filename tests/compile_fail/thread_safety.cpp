// Compiled twice by tests/compile_fail/CMakeLists.txt: as it is it must compile under
// -Wthread-safety -Werror, and with MISUSE_UNGUARDED_READ it must fail naming the mutex.
// Together they show that the annotations reach clang and that Mutex, MutexLock and its
// waits are annotated the way guarded code needs.
#include <condition_variable>

#include "app/utils/mutex.h"

class Counter {
 public:
  void add() {
    siteshelper::utils::MutexLock lock(mutex_);
    ++count_;
    ready_.notify_all();
  }
  int wait_for_one() {
    siteshelper::utils::MutexLock lock(mutex_);
    lock.wait(ready_, [this]() SITES_REQUIRES(mutex_) { return count_ > 0; });
    return count_;
  }
  int add_locked() SITES_REQUIRES(mutex_) { return ++count_; }
#ifdef MISUSE_UNGUARDED_READ
  int peek() { return count_; }
#endif

 private:
  siteshelper::utils::Mutex mutex_;
  std::condition_variable ready_;
  int count_ SITES_GUARDED_BY(mutex_) = 0;
};
