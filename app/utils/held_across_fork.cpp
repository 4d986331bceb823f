#include "app/utils/held_across_fork.h"

#include <pthread.h>

#include <mutex>

namespace siteshelper::utils {

// Every registered lock, in the order registered. Its own lock is a plain std::mutex that the
// prepare handler takes too, so a list being changed is never inherited.
struct HeldAcrossForkList {
  std::mutex mutex;
  HeldAcrossFork* first = nullptr;
  HeldAcrossFork* last = nullptr;

  // The handlers take and let go of locks across calls, which the analysis cannot follow.
  static void prepare() SITES_NO_THREAD_SAFETY_ANALYSIS;
  static void after() SITES_NO_THREAD_SAFETY_ANALYSIS;
};

namespace {

// Constant-initialised, and never destroyed (its members need no destruction): ready before
// any constructor runs and after every destructor, with no guard of its own to inherit.
constinit HeldAcrossForkList registered;

// Installed while the library loads, before any thread of it can fork.
[[maybe_unused]] const int kInstalled = ::pthread_atfork(
    &HeldAcrossForkList::prepare, &HeldAcrossForkList::after, &HeldAcrossForkList::after);

}  // namespace

void HeldAcrossForkList::prepare() {
  registered.mutex.lock();
  for (HeldAcrossFork* e = registered.first; e != nullptr; e = e->next_) e->mutex_.lock();
}

void HeldAcrossForkList::after() {
  for (HeldAcrossFork* e = registered.last; e != nullptr; e = e->prev_) e->mutex_.unlock();
  registered.mutex.unlock();
}

HeldAcrossFork::HeldAcrossFork(Mutex& mutex) : mutex_(mutex) {
  const std::lock_guard<std::mutex> lock(registered.mutex);
  prev_ = registered.last;
  (prev_ != nullptr ? prev_->next_ : registered.first) = this;
  registered.last = this;
}

HeldAcrossFork::~HeldAcrossFork() {
  const std::lock_guard<std::mutex> lock(registered.mutex);
  (prev_ != nullptr ? prev_->next_ : registered.first) = next_;
  (next_ != nullptr ? next_->prev_ : registered.last) = prev_;
}

}  // namespace siteshelper::utils
