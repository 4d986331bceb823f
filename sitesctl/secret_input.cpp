#include "secret_input.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <optional>
#include <string_view>

#include "commands.h"

namespace sitesctl {
namespace {

constexpr char kInterrupt = 0x03;  // Ctrl-C, read as a byte while signals are off
constexpr char kEndOfText = 0x04;  // Ctrl-D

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

  // No echo, and no signals either: Ctrl-C then arrives as a byte, so the terminal is always
  // restored instead of being left silent by a killed process.
  bool hide_input() {
    if (::tcgetattr(fd_, &saved_) != 0) return false;
    termios quiet = saved_;
    quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ISIG));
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
  std::optional<std::string> read_line() const {
    std::string line;
    for (;;) {
      char c;
      const ssize_t n = ::read(fd_, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == kInterrupt || (c == kEndOfText && line.empty())) return std::nullopt;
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
  Terminal tty;
  if (!tty.open() || !tty.hide_input()) {
    throw CommandError("no terminal to ask on for the " + prompt +
                       "; pipe it in with the matching --...-stdin option");
  }
  tty.write_text(prompt + ": ");
  const std::optional<std::string> line = tty.read_line();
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
