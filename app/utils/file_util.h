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

}  // namespace app::utils

#endif  // APP_UTILS_FILE_UTIL_H_
