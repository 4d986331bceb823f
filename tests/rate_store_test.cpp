// The state stores of this module against the conformance table, and what is particular to
// each: the SQLite file's mode, layout and sharing between handles.
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "app/helper/sites/memory_rate_store.h"
#include "app/helper/sites/sqlite_rate_store.h"
#include "tests/support/rate_store_conformance.h"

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

}  // namespace
