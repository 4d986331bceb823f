#include "tests/support/files.h"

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
  app::db::sqlite::Connection(path).exec(sql);
}

}  // namespace sites_test
