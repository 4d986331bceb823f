// Locks that fork() waits for: while a HeldAcrossFork names a Mutex, a pthread_atfork
// prepare handler takes that mutex before every fork() of the process and both sides let it
// go after, so no other thread is inside what it guards at the moment of the fork.
//
// For the locks around work that a child cannot pick up half-done even with a fresh lock
// (app/utils/mutex.h): calls into SQLite, whose own locks and per-file state all connections
// of a process share. The rules that keep the prepare handler from waiting for ever: take
// such a lock alone (never two at once, and never while waiting for another lock or for a
// thread), let it go within a bounded time, and never fork() holding it. fork() may then
// wait as long as one such hold lasts.
//
// Thread-safe: objects may be made and destroyed on any thread, also during a fork().
#ifndef SITESHELPER_UTILS_HELD_ACROSS_FORK_H_
#define SITESHELPER_UTILS_HELD_ACROSS_FORK_H_

#include "app/utils/mutex.h"

namespace siteshelper::utils {

class HeldAcrossFork {
 public:
  // `mutex` must outlive this object.
  explicit HeldAcrossFork(Mutex& mutex);
  ~HeldAcrossFork();
  HeldAcrossFork(const HeldAcrossFork&) = delete;
  HeldAcrossFork& operator=(const HeldAcrossFork&) = delete;

 private:
  friend struct HeldAcrossForkList;
  Mutex& mutex_;
  HeldAcrossFork* prev_ = nullptr;
  HeldAcrossFork* next_ = nullptr;
};

}  // namespace siteshelper::utils

#endif  // SITESHELPER_UTILS_HELD_ACROSS_FORK_H_
