/*
 * Draws one self-overwriting status line on stderr for long work. Live Progress objects form a
 * stack: the constructor makes itself the innermost and keeps the previous one in outer_, and the
 * destructor puts that one back, so they must end in reverse order of creation. report() hands its
 * count to the innermost.
 */
#include "progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace sitesctl {
namespace {

Progress*& innermost() {
  static Progress* current = nullptr;
  return current;
}

constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

}  // namespace

Progress::Progress(std::string what, std::size_t total) : Progress(std::move(what), total, true) {}

Progress::Progress(std::string what, std::size_t total, bool percent)
    : what_(std::move(what)),
      total_(total),
      percent_(percent),
      shown_(total >= kMinBytes && ::isatty(STDERR_FILENO) == 1),
      outer_(std::exchange(innermost(), this)) {
  if (!percent_ && shown_) {
    std::fprintf(stderr, "\r\033[Ksitesctl: %s...", what_.c_str());
    std::fflush(stderr);
    drawn_ = true;
  }
}

Progress Progress::phase(std::string what, std::size_t total) {
  // Copying is deleted, so the object is built directly in the caller's storage and the pointer
  // kept by innermost() stays valid.
  return Progress(std::move(what), total, false);
}

Progress::~Progress() {
  innermost() = outer_;
  if (drawn_) std::fputs("\r\033[K", stderr);  // the line is cleared, not left behind
}

void Progress::update(std::size_t done) {
  if (!shown_ || !percent_) return;
  const auto now = std::chrono::steady_clock::now();
  if (drawn_ && now - last_ < kRedrawEvery) return;
  last_ = now;
  drawn_ = true;
  // Capped at the total: 5 MiB done of 4 MiB still shows 100%.
  const unsigned percent =
      total_ == 0 ? 100u
                  : static_cast<unsigned>(std::min<std::size_t>(done, total_) * 100 / total_);
  std::fprintf(stderr, "\r\033[Ksitesctl: %s: %u%%", what_.c_str(), percent);
  std::fflush(stderr);
}

void Progress::report(std::size_t done) {
  if (Progress* p = innermost()) p->update(done);
}

}  // namespace sitesctl
