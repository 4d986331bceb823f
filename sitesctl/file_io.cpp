/*
 * Reads whole files or standard input, and writes output either to standard output or to a file
 * that appears under its name only when complete. write_file_atomically() first clears what dead
 * runs left for the same target, then writes and flushes a temporary file beside it, renames it
 * into place and flushes the directory. The temporary name carries its maker's pid, by which
 * remove_abandoned() tells a leftover from the file of a run still at work; both sides build the
 * name from temp_prefix() so that they agree.
 */
#include "file_io.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <iostream>
#include <string>
#include <utility>

#include "app/utils/file_util.h"
#include "app/utils/unique_fd.h"
#include "commands.h"
#include "output.h"
#include "terminal_text.h"

namespace sitesctl {
namespace {

namespace fs = std::filesystem;

// Takes the error number as an argument because building the message could change errno.
[[noreturn]] void fail(const std::string& what, const fs::path& path, int error) {
  throw CommandError(what + " " + path.string() + ": " + std::strerror(error));
}

using Fd = siteshelper::utils::UniqueFd;

// write() may take only part of the data: if it accepts 4 of 10 bytes, the loop goes on with the
// remaining 6.
void write_all(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // Interrupted by a signal before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      fail("cannot write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Moves `from` to `to` unless something exists at `to`; the test and the move are one step.
void rename_no_replace(const fs::path& from, const fs::path& to, std::string_view hint) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  int error = errno;
  // Some file systems lack the flag; a hard link refuses an existing target just as well.
  if (error == EINVAL || error == ENOSYS) {
    // link() gives the file its second name; removing the temporary one then completes the move.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return;
    }
    // The link's error replaces the rename's, so an existing target gets the same message on
    // either path.
    error = errno;
  }
  if (error == EEXIST) throw CommandError(to.string() + " already exists" + std::string(hint));
  fail("cannot create", to, error);
}

void sync_directory(const fs::path& dir, const fs::path& file) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Without the directory flushed, a crash could lose the rename (not the old file).
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) fail("cannot flush the directory of", file, errno);
}

// "."<name>"."<tag>".", what every temporary name for `target` starts with.
std::string temp_prefix(const fs::path& target, std::string_view tag) {
  // For out/a.bin and the tag tmp this is ".a.bin.tmp.".
  return "." + target.filename().string() + "." + std::string(tag) + ".";
}

// Whether the process that made a temporary name is gone. A process of another user that
// cannot be signalled (EPERM) is alive; a pid reused since only delays the cleanup.
bool maker_is_gone(std::string_view rest) {
  // `rest` is the name after the prefix, for example "4242.Ab12Cd": the dot is at 4 and "4242" is
  // read as the pid.
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + dot, pid);
  // Anything but a whole positive number counts as not ours and is kept. Zero and negative values
  // must not reach kill(), where they stand for process groups.
  if (error != std::errc() || end != rest.data() + dot || pid <= 0) return false;
  // Signal 0 delivers nothing and only tests whether the process exists.
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

std::string temp_pattern(const fs::path& target, std::string_view tag) {
  // The same directory as the target, because a rename cannot cross file systems. A bare file name
  // has no parent path and means the current directory.
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  return (dir / (temp_prefix(target, tag) + std::to_string(::getpid()) + ".XXXXXX")).string();
}

std::size_t remove_abandoned(const fs::path& target, std::string_view tag) {
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const std::string prefix = temp_prefix(target, tag);
  std::error_code ec;
  std::size_t removed = 0;
  // Stepped by hand with an error code, as a range-based loop could throw. A directory that cannot
  // be read just ends the search.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !maker_is_gone(std::string_view(name).substr(prefix.size()))) {
      continue;
    }
    std::error_code remove_error;
    // Works for files and for directory trees. A result of 0 means the entry was already gone,
    // perhaps removed by another run, and is not counted; an error is passed over so that cleanup
    // does not stop the real work.
    if (fs::remove_all(it->path(), remove_error) > 0 && !remove_error) {
      std::cerr << "sitesctl: removed " << terminal_safe(it->path().string())
                << ", left by an interrupted run\n";
      ++removed;
    }
  }
  return removed;
}

std::string read_file(const fs::path& path) {
  try {
    return siteshelper::utils::read_whole_file(path);
  } catch (const fs::filesystem_error& e) {
    const int error = e.code().value();
    if (error == ENOENT) {
      std::error_code ec;
      // symlink_status() looks at the link itself, so a link whose target is missing can be told
      // from a name that does not exist.
      if (fs::is_symlink(fs::symlink_status(path, ec))) {
        throw NotFoundError(path.string() + " is a dangling symbolic link (to " +
                            fs::read_symlink(path, ec).string() + ", which does not exist)");
      }
      throw NotFoundError(path.string() + ": no such file");
    }
    if (error == EISDIR) throw CommandError(path.string() + " is a directory, not a file");
    fail("cannot read", path, error);
  }
}

std::string read_input(const std::string& name) {
  if (!is_stdio(name)) return read_file(name);
  std::string data;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    // Zero bytes means end of input; a short read does not, so the loop continues until then.
    if (n == 0) return data;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw CommandError(std::string("cannot read standard input: ") + std::strerror(errno));
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

void write_output(const std::string& name, std::string_view data, Existing existing,
                  std::string_view refused_hint) {
  // `existing` and `refused_hint` matter only for a real file; standard output ignores them.
  if (!is_stdio(name)) return write_file_atomically(name, data, existing, refused_hint);
  std::cout.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Written whole before the command says it was.
  if (const std::string failure = flush_standard_output(); !failure.empty()) {
    throw CommandError(failure);
  }
}

void write_file_atomically(const fs::path& path, std::string_view data, Existing existing,
                           std::string_view refused_hint) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::error_code ec;
  if (!fs::is_directory(dir, ec))
    throw CommandError("directory " + dir.string() + " does not exist");
  // Does not follow links, so even a dangling symbolic link counts as existing and is refused.
  if (existing == Existing::kRefuse && fs::exists(fs::symlink_status(path, ec))) {
    // Checked early to fail before any work; rename_no_replace makes the check binding.
    throw CommandError(path.string() + " already exists" + std::string(refused_hint));
  }
  remove_abandoned(path, "tmp");
  // Must be a modifiable string: mkostemp() replaces the X characters with the name it chose,
  // which the rename and the cleanup then use.
  std::string temp = temp_pattern(path, "tmp");
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));  // created with mode 0600
  if (fd.get() < 0) fail("cannot create a temporary file for", path, errno);
  try {
    write_all(fd.get(), data, path);
    // Sets the mode exactly, whatever the umask took away. The data must reach the disk before the
    // rename, or a crash could leave the final name on an incomplete file.
    if (::fchmod(fd.get(), 0600) != 0 || ::fsync(fd.get()) != 0) fail("cannot write", path, errno);
    // Closed explicitly so that an error reported only at close is still caught; release() keeps
    // Fd from closing the descriptor a second time.
    if (::close(fd.release()) != 0) fail("cannot write", path, errno);
    if (existing == Existing::kReplace) {
      // Swaps the name in one step. If `path` is a symbolic link, the link itself is replaced and
      // not the file it points to.
      if (::rename(temp.c_str(), path.c_str()) != 0) fail("cannot replace", path, errno);
    } else {
      rename_no_replace(temp, path, refused_hint);
    }
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  sync_directory(dir, path);
}

}  // namespace sitesctl
