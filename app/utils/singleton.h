// The host's singleton rule: one object of T per process.
//
// Singleton<T>::instance() constructs T with its default constructor on the first call and
// returns the same object on every later call. The first construction is thread-safe:
// callers that arrive while it runs wait for it. A construction that throws leaves no
// object behind; the exception reaches the caller, and the next call tries again.
//
// T may befriend Singleton<T> to keep its constructor private.
#ifndef APP_UTILS_SINGLETON_H_
#define APP_UTILS_SINGLETON_H_

#include <atomic>
#include <memory>

#include "app/utils/mutex.h"

namespace app::utils {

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
    auto built = std::unique_ptr<T>(new T());
    s.object.store(built.get(), std::memory_order_release);
    s.owner = std::move(built);
    return *s.owner;
  }

  Singleton() = delete;

 private:
  struct State {
    Mutex mutex;
    std::atomic<T*> object{nullptr};
    std::unique_ptr<T> owner SITES_GUARDED_BY(mutex);  // destroys the object at exit
  };
  static State& state() {
    static State s;
    return s;
  }
};

}  // namespace app::utils

#endif  // APP_UTILS_SINGLETON_H_
