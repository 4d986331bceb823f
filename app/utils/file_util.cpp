#include "app/utils/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "app/utils/huge_pages.h"

namespace app::utils {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(std::string_view what, const char* problem, const fs::path& path,
                       int error) {
  throw fs::filesystem_error("cannot read " + std::string(what) + ": " + problem, path,
                             std::error_code(error, std::generic_category()));
}

}  // namespace

std::string read_whole_file(const fs::path& path, std::string_view what) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(what, "cannot open it", path, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) fail(what, "cannot stat it", path, errno);
  if (S_ISDIR(st.st_mode)) fail(what, "it is a directory", path, EISDIR);
  std::string data;
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    const auto size = static_cast<std::size_t>(st.st_size);
    data.reserve(size);
    if (size >= kHugePageBufferSize) advise_huge_pages(data.data(), size);
  }
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(what, "read failed", path, errno);
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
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

}  // namespace app::utils
