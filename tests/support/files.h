// File facts tests check.
#ifndef TESTS_SUPPORT_FILES_H_
#define TESTS_SUPPORT_FILES_H_

#include <filesystem>

namespace sites_test {

// The permission bits of `path` (following symlinks), as in `chmod`: 0600, 0700, ...
// Throws std::filesystem::filesystem_error when there is no such file.
unsigned file_mode(const std::filesystem::path& path);

}  // namespace sites_test

#endif  // TESTS_SUPPORT_FILES_H_
