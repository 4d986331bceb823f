#include "tests/support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "app/db/sqlite_internal.h"
#include "tests/support/temp_dir.h"

namespace sites_test {

unsigned file_mode(const std::filesystem::path& path) {
  return static_cast<unsigned>(std::filesystem::status(path).permissions()) & 07777u;
}

void write_sqlite_file(const std::filesystem::path& path, const char* sql) {
  write_file(path, "");
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  siteshelper::db::sqlite::Connection(path).exec(sql);
}

Fifo::Fifo(std::filesystem::path path) : path_(std::move(path)) {
  if (::mkfifo(path_.c_str(), 0600) != 0) {
    throw std::filesystem::filesystem_error("cannot make a FIFO", path_,
                                            std::error_code(errno, std::generic_category()));
  }
  writer_ = std::thread([this] {
    while (!stop_.load()) {
      // Without a reader this fails at once (ENXIO); with one, the reader's open returns.
      const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
}

Fifo::~Fifo() {
  stop_.store(true);
  writer_.join();
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

}  // namespace sites_test
