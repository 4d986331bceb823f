#include "secret_input.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <iostream>
#include <optional>
#include <string_view>

#include "commands.h"

namespace sitesctl {
namespace {

volatile std::sig_atomic_t interrupted = 0;

extern "C" void note_interrupt(int) { interrupted = 1; }

// While echo is off, Ctrl-C, Ctrl-Z and the like must not stop or kill the process: that
// would leave the terminal silent. They cancel the prompt instead. The signals stay blocked
// except inside ppoll(), which unblocks them atomically while it waits: a Ctrl-C typed while
// the prompt is still being written is delivered there, not lost before a read that would
// then wait for ever.
class InterruptGuard {
 public:
  InterruptGuard() {
    interrupted = 0;
    struct sigaction action {};
    action.sa_handler = note_interrupt;
    sigemptyset(&action.sa_mask);
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int signal : kSignals) sigaddset(&blocked, signal);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &waiting_mask_);
    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &action, &saved_[i]);
  }
  ~InterruptGuard() {
    // Unblock first, so that a signal still pending reaches our handler, not the default.
    ::pthread_sigmask(SIG_SETMASK, &waiting_mask_, nullptr);
    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &saved_[i], nullptr);
  }
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  // The mask to wait under: the caller's, with the prompt's signals deliverable.
  const sigset_t& waiting_mask() const { return waiting_mask_; }

 private:
  static constexpr std::array<int, 5> kSignals = {SIGINT, SIGQUIT, SIGTSTP, SIGTERM, SIGHUP};
  std::array<struct sigaction, kSignals.size()> saved_{};
  sigset_t waiting_mask_{};
};

class Terminal {
 public:
  Terminal() : fd_(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)) {}
  ~Terminal() {
    if (fd_ < 0) return;
    if (changed_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
    ::close(fd_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool open() const { return fd_ >= 0; }

  // Echo off; the terminal keeps its line editing (backspace, Ctrl-U).
  bool hide_input() {
    if (::tcgetattr(fd_, &saved_) != 0) return false;
    termios quiet = saved_;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    quiet.c_lflag |= ICANON;
    if (::tcsetattr(fd_, TCSAFLUSH, &quiet) != 0) return false;
    changed_ = true;
    return true;
  }

  void write_text(const std::string& text) const {
    std::string_view rest = text;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The line typed, or nothing when it was cancelled or input ended.
  std::optional<std::string> read_line(const sigset_t& waiting_mask) const {
    std::string line;
    for (;;) {
      pollfd ready{fd_, POLLIN, 0};
      if (::ppoll(&ready, 1, nullptr, &waiting_mask) < 0) {
        if (errno == EINTR && interrupted == 0) continue;
        return std::nullopt;  // interrupted
      }
      char c;
      const ssize_t n = ::read(fd_, &c, 1);
      if (n < 0 && errno == EINTR && interrupted == 0) continue;
      if (n <= 0) return std::nullopt;  // interrupted, or Ctrl-D on an empty line
      if (c == '\n') return line;
      line += c;
    }
  }

 private:
  int fd_;
  bool changed_ = false;
  termios saved_{};
};

}  // namespace

std::string prompt_secret(const std::string& prompt) {
  const InterruptGuard guard;
  Terminal tty;
  if (!tty.open() || !tty.hide_input()) {
    throw CommandError("no terminal to ask on for the " + prompt +
                       "; pipe it in with the matching --...-stdin option");
  }
  tty.write_text(prompt + ": ");
  const std::optional<std::string> line = tty.read_line(guard.waiting_mask());
  tty.write_text("\n");
  if (!line) throw CommandError("cancelled: no " + prompt + " entered");
  return *line;
}

std::string read_secret_line(const std::string& what) {
  std::string line;
  if (!std::getline(std::cin, line)) {
    throw CommandError("standard input ended before the " + what);
  }
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

}  // namespace sitesctl
