#include "app/utils/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <vector>

#include "app/utils/huge_pages.h"

namespace siteshelper::utils {
namespace {

namespace fs = std::filesystem;

// A failure of the system call `step` ("cannot open it"): the OS's text ends the message.
[[noreturn]] void fail_call(std::string_view what, const char* step, const fs::path& path,
                            int error) {
  throw FileReadError("cannot read " + std::string(what) + ": " + step,
                      std::string(step) + ": " + std::generic_category().message(error), path,
                      error);
}

// A file refused for what it is; `error` only gives the OS error class.
[[noreturn]] void fail_refused(std::string_view what, const std::string& reason,
                               const fs::path& path, int error) {
  throw FileReadError("cannot read " + std::string(what) + ": " + reason, reason, path, error);
}

const char* kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "of an unknown kind";
}

// Refuses what `st` shows is not a regular file of at most max_bytes.
void check_regular(const struct stat& st, std::string_view what, const fs::path& path,
                   std::uint64_t max_bytes, std::string_view limit_setting) {
  if (S_ISDIR(st.st_mode)) fail_refused(what, "it is a directory", path, EISDIR);
  if (!S_ISREG(st.st_mode)) {
    fail_refused(what, std::string("it is ") + kind_of(st.st_mode) + ", not a regular file", path,
                 EINVAL);
  }
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    std::string reason = "it is " + std::to_string(st.st_size) + " bytes, more than the limit of " +
                         std::to_string(max_bytes);
    if (!limit_setting.empty()) reason += " (raise it with " + std::string(limit_setting) + ")";
    fail_refused(what, reason, path, EFBIG);
  }
}

class Descriptor {
 public:
  Descriptor(const fs::path& path, int flags, std::string_view what)
      : fd_(::open(path.c_str(), flags)) {
    if (fd_ < 0) fail_call(what, "cannot open it", path, errno);
  }
  ~Descriptor() { ::close(fd_); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct stat stat_of(int fd, std::string_view what, const fs::path& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) fail_call(what, "cannot stat it", path, errno);
  return st;
}

// Reads `fd` to its end into `data`, with room made for `size_hint` bytes first; false as
// soon as more than `max_bytes` have come (a file that grows while it is read).
bool read_to_end(int fd, std::string& data, std::uint64_t size_hint, std::uint64_t max_bytes,
                 std::string_view what, const fs::path& path) {
  if (size_hint > 0) {
    const auto size = static_cast<std::size_t>(size_hint);
    data.reserve(size);
    if (size >= kHugePageBufferSize) advise_huge_pages(data.data(), size);
  }
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_call(what, "read failed", path, errno);
    }
    data.append(buffer, static_cast<std::size_t>(n));
    if (data.size() > max_bytes) return false;
  }
}

}  // namespace

FileReadError::FileReadError(const std::string& what_arg, std::string reason, const fs::path& path,
                             int error)
    : fs::filesystem_error(what_arg, path, std::error_code(error, std::generic_category())),
      reason_(std::move(reason)) {}

namespace {
FileIdentity identity_of(const struct stat& st) noexcept {
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint64_t>(st.st_size),
                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                          static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}
}  // namespace

std::optional<FileIdentity> identity_at(const fs::path& path) noexcept {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return identity_of(st);
}

RegularFile read_regular_file(const fs::path& path, std::string_view what, std::uint64_t max_bytes,
                              std::string_view limit_setting) {
  // Looked at before it is opened: opening a FIFO for reading waits for a writer, and opening
  // a device can act on it. O_NONBLOCK covers a file swapped in between, which fstat() then
  // shows for what it is.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) fail_call(what, "cannot open it", path, errno);
  check_regular(st, what, path, max_bytes, limit_setting);
  const Descriptor fd(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, what);
  st = stat_of(fd.get(), what, path);
  check_regular(st, what, path, max_bytes, limit_setting);
  RegularFile file;
  file.mode = static_cast<unsigned>(st.st_mode) & 07777u;
  file.identity = identity_of(st);
  if (!read_to_end(fd.get(), file.data, static_cast<std::uint64_t>(st.st_size), max_bytes, what,
                   path)) {
    fail_refused(what, "it grew past the limit of " + std::to_string(max_bytes) + " bytes", path,
                 EFBIG);
  }
  return file;
}

std::string read_whole_file(const fs::path& path, std::string_view what) {
  const Descriptor fd(path, O_RDONLY | O_CLOEXEC, what);
  const struct stat st = stat_of(fd.get(), what, path);
  if (S_ISDIR(st.st_mode)) fail_refused(what, "it is a directory", path, EISDIR);
  std::string data;
  const std::uint64_t size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  read_to_end(fd.get(), data, size, std::numeric_limits<std::uint64_t>::max(), what, path);
  return data;
}

void make_private_directories(const fs::path& dir) {
  // The missing directories, deepest first; made from the top down.
  std::vector<fs::path> missing;
  for (fs::path d = dir; !d.empty(); d = d.parent_path()) {
    struct stat st;
    if (::stat(d.c_str(), &st) == 0) break;
    missing.push_back(d);
    if (d == d.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      const int error = errno;
      if (error == EEXIST && fs::is_directory(*it)) continue;  // made meanwhile by another
      throw fs::filesystem_error("cannot create the directory", *it,
                                 std::error_code(error, std::generic_category()));
    }
    // The umask can take the owner's bits too: set the mode exactly.
    if (::chmod(it->c_str(), 0700) != 0) {
      throw fs::filesystem_error("cannot set mode 0700 on the directory", *it,
                                 std::error_code(errno, std::generic_category()));
    }
  }
}

bool create_private_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    throw fs::filesystem_error("cannot create the file", file,
                               std::error_code(errno, std::generic_category()));
  }
  const int rc = ::fchmod(fd, 0600);
  const int error = errno;
  ::close(fd);
  if (rc != 0) {
    throw fs::filesystem_error("cannot set mode 0600 on the file", file,
                               std::error_code(error, std::generic_category()));
  }
  return true;
}

}  // namespace siteshelper::utils
