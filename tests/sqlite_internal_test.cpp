#include "app/db/sqlite_internal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "tests/support/errors.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace sqlite = siteshelper::db::sqlite;
using sites_test::ThrowsWhat;
using sites_test::ThrowsWhere;

int prepared_statements(const sqlite::Connection& connection) {
  int count = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(connection.handle(), nullptr); s != nullptr;
       s = sqlite3_next_stmt(connection.handle(), s)) {
    ++count;
  }
  return count;
}

int extended_code_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const sqlite::Error& error) {
    return error.extended_code();
  }
  return SQLITE_OK;
}

class SqliteTest : public ::testing::Test {
 protected:
  SqliteTest() {
    sites_test::write_file(file_, "");  // an empty file is an empty database
    sqlite::Connection(file_).exec("CREATE TABLE t (k TEXT UNIQUE, n INTEGER)");
  }
  std::int64_t rows(sqlite::Connection& connection) {
    sqlite::Statement count = connection.prepare("SELECT count(*) FROM t");
    count.step();
    return count.column_int64(0);
  }

  sites_test::TempDir dir_;
  const fs::path file_ = dir_ / "test.db";
};

TEST_F(SqliteTest, OpensOnlyAFileThatExists) {
  const fs::path missing = dir_ / "missing.db";
  EXPECT_THAT([&] { sqlite::Connection{missing}; },
              ThrowsWhat<sqlite::Error>("unable to open database file"));
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(SqliteTest, TextAndNumbersRoundTripWithNullAsNoValue) {
  sqlite::Connection db(file_);
  const std::string bytes("nul\0\xff\xfe end", 10);
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  sqlite::Statement insert = db.prepare("INSERT INTO t (k, n) VALUES (?1, ?2)");
  for (const auto& [k, n] :
       {std::pair<std::optional<std::string>, std::optional<std::int64_t>>{bytes, kMin},
        {std::nullopt, std::nullopt}}) {
    sqlite::StatementRun run(insert);
    run->bind_optional(1, k);
    run->bind_optional(2, n);
    EXPECT_FALSE(run->step());
  }
  sqlite::Statement select = db.prepare("SELECT k, n FROM t ORDER BY rowid");
  ASSERT_TRUE(select.step());
  EXPECT_EQ(select.column_text(0), bytes);
  EXPECT_EQ(select.column_optional_int64(1), kMin);
  ASSERT_TRUE(select.step());
  EXPECT_TRUE(select.is_null(0));
  EXPECT_EQ(select.column_text(0), "");
  EXPECT_EQ(select.column_optional_text(0), std::nullopt);
  EXPECT_EQ(select.column_optional_int64(1), std::nullopt);
  EXPECT_FALSE(select.step());
}

// A run that ends, also by an exception, leaves the statement reset with no bindings: the
// next run starts at the first row, and an unbound parameter is NULL.
TEST_F(SqliteTest, ARunLeavesTheStatementResetAndUnboundEvenWhenItThrows) {
  sqlite::Connection db(file_);
  db.exec("INSERT INTO t (k) VALUES ('a'), ('b')");
  sqlite::Statement select = db.prepare("SELECT k, ?1 FROM t ORDER BY k");
  try {
    sqlite::StatementRun run(select);
    run->bind(1, std::int64_t{5});
    ASSERT_TRUE(run->step());
    EXPECT_EQ(run->column_int64(1), 5);
    throw std::runtime_error("caller failed mid-run");
  } catch (const std::runtime_error&) {
  }
  sqlite::StatementRun run(select);
  ASSERT_TRUE(run->step());
  EXPECT_EQ(run->column_text(0), "a");
  EXPECT_TRUE(run->is_null(1));
}

TEST_F(SqliteTest, ErrorsCarryTheExtendedCodeAndSqliteMessage) {
  sqlite::Connection db(file_);
  EXPECT_THAT([&] { db.prepare("SELECT 1; SELECT 2"); },
              ThrowsWhat<sqlite::Error>("more than one statement in: SELECT 1; SELECT 2"));
  EXPECT_EQ(extended_code_of([&] { db.prepare("SELECT 1; SELECT 2"); }), SQLITE_MISUSE);
  EXPECT_THAT([&] { db.prepare("SELEC 1"); }, ThrowsWhere<sqlite::Error>("syntax error"));
  EXPECT_EQ(prepared_statements(db), 0);  // the refused ones were finalised

  db.exec("INSERT INTO t (k) VALUES ('a')");
  sqlite::Statement insert = db.prepare("INSERT INTO t (k) VALUES ('a')");
  EXPECT_THAT([&] { insert.step(); }, ThrowsWhat<sqlite::Error>("UNIQUE constraint failed: t.k"));
  insert.reset();
  EXPECT_EQ(extended_code_of([&] { insert.step(); }), SQLITE_CONSTRAINT_UNIQUE);
}

TEST_F(SqliteTest, MovedStatementsAreFinalisedOnce) {
  sqlite::Connection db(file_);
  {
    sqlite::Statement a = db.prepare("SELECT 1");
    sqlite::Statement b = db.prepare("SELECT 2");
    EXPECT_EQ(prepared_statements(db), 2);
    a = std::move(b);  // "SELECT 1" is finalised here, "SELECT 2" now belongs to a
    EXPECT_EQ(prepared_statements(db), 1);
    sqlite::Statement c(std::move(a));
    ASSERT_TRUE(c.step());
    EXPECT_EQ(c.column_int64(0), 2);
  }
  EXPECT_EQ(prepared_statements(db), 0);
}

// The write lock is taken at BEGIN: a second writer is turned away at once (busy timeout 0)
// instead of starting a transaction that would fail later at its first write.
TEST_F(SqliteTest, WriteTransactionsLockAtOnceAndRollBackUnlessCommitted) {
  sqlite::Connection db(file_);
  sqlite::Connection other(file_);
  other.set_busy_timeout(0);
  {
    sqlite::WriteTransaction tx(db);
    db.exec("INSERT INTO t (k) VALUES ('dropped')");
    EXPECT_EQ(extended_code_of([&] { sqlite::WriteTransaction second(other); }), SQLITE_BUSY);
  }
  EXPECT_EQ(rows(other), 0);
  {
    sqlite::WriteTransaction tx(db);
    db.exec("INSERT INTO t (k) VALUES ('kept')");
    tx.commit();
  }
  EXPECT_EQ(rows(other), 1);
  sqlite::WriteTransaction after(other);  // the lock was let go
}

}  // namespace
