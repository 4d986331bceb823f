// File facts tests check, SQLite files made for them, and special files for tests of code
// that must refuse them.
#ifndef TESTS_SUPPORT_FILES_H_
#define TESTS_SUPPORT_FILES_H_

#include <atomic>
#include <filesystem>
#include <thread>

namespace sites_test {

// The permission bits of `path` (following symlinks), as in `chmod`: 0600, 0700, ...
// Throws std::filesystem::filesystem_error when there is no such file.
unsigned file_mode(const std::filesystem::path& path);

// Makes `path` a new SQLite file, mode 0600, holding what `sql` leaves (a layout version, a
// table of another program's).
void write_sqlite_file(const std::filesystem::path& path, const char* sql);
// A FIFO at `path` (made by the constructor, removed by the destructor), for tests of code
// that must refuse it rather than open it for reading, which blocks until a writer comes.
// So that such code fails its test instead of hanging it, a thread plays that writer: it
// opens the write end and closes it again whenever a reader waits, and the reader then sees
// an empty file.
class Fifo {
 public:
  explicit Fifo(std::filesystem::path path);
  ~Fifo();
  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::atomic<bool> stop_{false};
  std::thread writer_;
};

}  // namespace sites_test

#endif  // TESTS_SUPPORT_FILES_H_
