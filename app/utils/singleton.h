// The host's singleton rule: one object of T per process.
//
// Singleton<T>::instance() constructs T with its default constructor on the first call and
// returns the same object on every later call. The first construction is thread-safe:
// callers that arrive while it runs wait for it. A construction that throws leaves no
// object behind; the exception reaches the caller, and the next call tries again.
//
// The object is never destroyed: it lives until the process ends, and the operating system
// takes back its memory then. A process's helper holds the whole catalogue, whose teardown
// at exit cost a third of a tool's run; a leak checker sees the object still reachable
// from a static pointer and stays quiet. (An object that must act at exit has to be told
// to by its owner.)
//
// fork(): a child that another thread's construction was in the middle of at the fork
// finds no object and builds its own (the lock is fork-safe, app/utils/mutex.h); a child of a
// process that had built it shares the copy it inherited.
//
// T may befriend Singleton<T> to keep its constructor private.
#ifndef SITESHELPER_UTILS_SINGLETON_H_
#define SITESHELPER_UTILS_SINGLETON_H_

#include <atomic>

#include "app/utils/mutex.h"

namespace siteshelper::utils {

template <typename T>
class Singleton {
 public:
  static T& instance() {
    State& s = state();
    // Fast path: once built, the object is published with release ordering and never
    // replaced, so later calls take no lock.
    if (T* object = s.object.load(std::memory_order_acquire)) return *object;
    MutexLock lock(s.mutex);
    if (T* object = s.object.load(std::memory_order_relaxed)) return *object;
    // If the constructor throws, nothing is stored and the next call tries again.
    T* built = new T();
    s.object.store(built, std::memory_order_release);
    return *built;
  }

  Singleton() = delete;

 private:
  struct State {
    Mutex mutex;
    std::atomic<T*> object{nullptr};  // written once, under the mutex; never freed
  };
  // Constant-initialised, so no first-use guard (a lock a child could inherit taken), and
  // never destroyed (the union's destructor leaves it), so instance() works during exit too.
  union Storage {
    constexpr Storage() : state() {}
    ~Storage() {}
    State state;
  };
  static constinit inline Storage storage_{};
  static State& state() { return storage_.state; }
};

}  // namespace siteshelper::utils

#endif  // SITESHELPER_UTILS_SINGLETON_H_
