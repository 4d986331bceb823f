#include "app/utils/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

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
  if (S_ISREG(st.st_mode) && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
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

}  // namespace app::utils
