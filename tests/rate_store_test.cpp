// The state stores of this module against the conformance table, and what is particular to
// each: the SQLite file's mode, layout and sharing between handles.
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "app/helper/sites/memory_rate_store.h"
#include "app/helper/sites/sqlite_rate_store.h"
#include "tests/support/files.h"
#include "tests/support/rate_store_conformance.h"
#include "tests/support/temp_dir.h"

namespace {

using app::helper::sites::MemoryRateStore;
using app::helper::sites::SqliteRateStore;
using sites_test::RateStoreConformance;
using sites_test::StoreFactory;

INSTANTIATE_TEST_SUITE_P(
    Stores, RateStoreConformance,
    ::testing::Values(StoreFactory{"memory",
                                   [](const std::filesystem::path&) {
                                     return std::make_shared<MemoryRateStore>();
                                   }},
                      StoreFactory{"sqlite",
                                   [](const std::filesystem::path& dir) {
                                     return std::make_shared<SqliteRateStore>(dir / "ratelimit.db");
                                   }}),
    sites_test::store_factory_name);

// The file holds every site's visits: private whatever the umask, and so is every directory
// made on the way to it.
TEST(SqliteRateStoreFiles, PrivateUnderAnyUmask) {
  sites_test::TempDir home;
  const std::filesystem::path file = home.path() / "new" / "deeper" / "ratelimit.db";
  const mode_t saved = ::umask(0);
  { const SqliteRateStore store(file); }
  ::umask(saved);
  EXPECT_EQ(sites_test::file_mode(file), 0600u);
  EXPECT_EQ(sites_test::file_mode(file.parent_path()), 0700u);
  EXPECT_EQ(sites_test::file_mode(file.parent_path().parent_path()), 0700u);
}

}  // namespace
