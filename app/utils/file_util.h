// Reading files whole: the files the library is given (the site definition file, a key file,
// the Redis password file, the config file) and the tool's input files.
#ifndef SITESHELPER_UTILS_FILE_UTIL_H_
#define SITESHELPER_UTILS_FILE_UTIL_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace siteshelper::utils {

// What the readers below throw: a filesystem_error, so that code() is the errno value
// (ENOENT for a missing file, EISDIR for a directory, EINVAL for another file that is not a
// regular one, EFBIG for one over the cap) and a host tells the cases apart as it does for
// any file; what() says "cannot read <what>: <reason>" with the path. reason() alone, for a
// caller that reports it in an error of its own ("it is a FIFO, not a regular file").
class FileReadError : public std::filesystem::filesystem_error {
 public:
  FileReadError(const std::string& what_arg, std::string reason, const std::filesystem::path& path,
                int error);
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string reason_;
};

// A file the library reads, as it reads every one of them: a regular file (followed through
// symbolic links) of at most `max_bytes`. Anything else is refused before it is opened for
// reading: a FIFO would block until some process wrote to it, a device such as /dev/zero
// never ends; so is a file larger than the cap (a huge sparse file takes no disk, but would
// take its size in memory). `limit_setting`, when given, is the setting that raises the cap,
// named in the message. Throws FileReadError.
// Which file was read: what fstat() said of the descriptor the bytes came through.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;  // the modification time, nanoseconds since the Unix epoch
  bool operator==(const FileIdentity&) const = default;
};
struct RegularFile {
  std::string data;
  unsigned mode = 0;  // the permission bits, as chmod takes them (0600, 0644, ...)
  FileIdentity identity;
};
// The identity of what is at `path` now (followed through symbolic links); none when nothing
// is there or it cannot be looked at.
std::optional<FileIdentity> identity_at(const std::filesystem::path& path) noexcept;
RegularFile read_regular_file(const std::filesystem::path& path, std::string_view what,
                              std::uint64_t max_bytes, std::string_view limit_setting = {});

// The whole content of the file at `path`, whatever it is but a directory: the tool reads its
// input from pipes too. Throws FileReadError naming `what` (e.g. "input file").
std::string read_whole_file(const std::filesystem::path& path, std::string_view what = "file");

// Makes `dir` and each missing directory above it with mode 0700 exactly, whatever the
// umask: they hold keys, cookies and tokens (and XDG asks 0700 of the data directories it
// makes). Directories that exist are left as they are. Throws
// std::filesystem::filesystem_error naming the directory that could not be made; its code()
// is the errno value (EACCES, EROFS, ENOSPC, ENOTDIR...).
void make_private_directories(const std::filesystem::path& dir);

// Creates `file` empty with mode 0600 exactly unless something exists there. Returns false
// when it existed (made meanwhile by another process, perhaps). Throws like
// make_private_directories() for the file itself.
bool create_private_file(const std::filesystem::path& file);

}  // namespace siteshelper::utils

#endif  // SITESHELPER_UTILS_FILE_UTIL_H_
