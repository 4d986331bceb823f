#include "app/utils/mutex.h"

#include <pthread.h>

#include <thread>

namespace siteshelper::utils {

namespace mutex_detail {

std::atomic<std::uint32_t> forks{0};

}  // namespace mutex_detail

namespace {

// Set in Mutex::generation_ while adopt() runs, beside the generation it adopts for.
constexpr std::uint32_t kAdopting = 0x80000000u;

// Installed while the library loads, before any thread of it can fork. The handler runs in
// the child alone, before fork() returns there.
[[maybe_unused]] const int kCountingForks = ::pthread_atfork(nullptr, nullptr, [] {
  const std::uint32_t next = (mutex_detail::forks.load(std::memory_order_relaxed) + 1) & ~kAdopting;
  mutex_detail::forks.store(next, std::memory_order_relaxed);
});

}  // namespace

Mutex::~Mutex() {
  if (active_ != &own_) delete active_;
}

void Mutex::adopt() {
  const std::uint32_t now = fork_generation();
  for (;;) {
    std::uint32_t seen = generation_.load(std::memory_order_acquire);
    if (seen == now) return;
    if (seen == (now | kAdopting)) {
      std::this_thread::yield();  // another thread of this process is at it: a few steps
      continue;
    }
    // An older generation, or an adoption that a later fork() cut short (its thread is not
    // in this process): this thread does it.
    if (!generation_.compare_exchange_weak(seen, now | kAdopting, std::memory_order_acquire)) {
      continue;
    }
    if (active_->try_lock()) {
      active_->unlock();  // free at the fork: nothing it guards was being changed
    } else {
      // A thread that does not exist here holds it: it stays taken, and is never used again.
      std::mutex* fresh = nullptr;
      try {
        fresh = new std::mutex;
      } catch (...) {
        generation_.store(seen, std::memory_order_release);
        throw;
      }
      if (active_ != &own_) delete active_;  // an earlier replacement; nobody can touch it
      active_ = fresh;
      held_at_fork_ = true;
    }
    generation_.store(now, std::memory_order_release);
    return;
  }
}

}  // namespace siteshelper::utils
