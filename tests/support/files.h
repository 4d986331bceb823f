// File facts tests check, and SQLite files made for them.
#ifndef TESTS_SUPPORT_FILES_H_
#define TESTS_SUPPORT_FILES_H_

#include <filesystem>

namespace sites_test {

// The permission bits of `path` (following symlinks), as in `chmod`: 0600, 0700, ...
// Throws std::filesystem::filesystem_error when there is no such file.
unsigned file_mode(const std::filesystem::path& path);

// Makes `path` a new SQLite file, mode 0600, holding what `sql` leaves (a layout version, a
// table of another program's).
void write_sqlite_file(const std::filesystem::path& path, const char* sql);

}  // namespace sites_test

#endif  // TESTS_SUPPORT_FILES_H_
