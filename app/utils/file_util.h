// Reading files whole, as the site definition file and the tools' input files are read.
#ifndef APP_UTILS_FILE_UTIL_H_
#define APP_UTILS_FILE_UTIL_H_

#include <filesystem>
#include <string>
#include <string_view>

namespace app::utils {

// The whole content of the file at `path`. Throws std::filesystem::filesystem_error naming
// `what` (e.g. "site definition file"), the path and the reason; its code() is the errno
// value (ENOENT for a missing file, EISDIR for a directory).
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

}  // namespace app::utils

#endif  // APP_UTILS_FILE_UTIL_H_
