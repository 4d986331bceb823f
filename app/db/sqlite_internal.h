// A small RAII layer over SQLite's C API, for the stores in app/db only.
//
// Every failure throws sqlite::Error carrying SQLite's extended result code and message;
// callers add the context (which file, which record). None of these types is thread-safe:
// the owner serialises access.
#ifndef SITESHELPER_DB_SQLITE_INTERNAL_H_
#define SITESHELPER_DB_SQLITE_INTERNAL_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace siteshelper::db::sqlite {

class Error : public std::runtime_error {
 public:
  // `system_errno`: the errno of the failed system call behind an I/O error, else 0.
  Error(int extended_code, const std::string& message, int system_errno = 0);
  int extended_code() const noexcept { return extended_code_; }
  int primary_code() const noexcept { return extended_code_ & 0xff; }
  int system_errno() const noexcept { return system_errno_; }

 private:
  int extended_code_;
  int system_errno_;
};

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, std::string_view sql);  // prepared for repeated use
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are numbered from 1, as in the SQL text (?1, ?2, ...).
  void bind(int index, std::string_view text);
  void bind(int index, std::int64_t value);
  // No value binds NULL.
  void bind_optional(int index, const std::optional<std::string>& text);
  void bind_optional(int index, const std::optional<std::int64_t>& value);
  void bind_null(int index);
  void bind_double(int index, double value);

  // Runs to the next row: true when a row is available, false when done.
  bool step();
  // Readies the statement for another run and drops its bindings. Never throws: an error
  // of the last run was already reported by step().
  void reset() noexcept;

  // Columns are numbered from 0.
  bool is_null(int column) const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL, as stored.
  int column_type(int column) const;
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;
  std::string column_text(int column) const;  // embedded NUL bytes preserved
  std::optional<std::string> column_optional_text(int column) const;
  std::optional<std::int64_t> column_optional_int64(int column) const;

 private:
  [[noreturn]] void fail(int code) const;

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

// Resets a statement, dropping its bindings, when a run leaves scope, also by an exception.
class StatementRun {
 public:
  explicit StatementRun(Statement& statement) : statement_(statement) {}
  ~StatementRun() { statement_.reset(); }
  StatementRun(const StatementRun&) = delete;
  StatementRun& operator=(const StatementRun&) = delete;

  Statement* operator->() { return &statement_; }

 private:
  Statement& statement_;
};

class Connection {
 public:
  enum class Mode {
    kReadWrite,
    kReadOnly,
    // Read-only, and SQLite assumes nobody changes the file meanwhile, so it needs no lock
    // and no side files: for a store in a directory nobody may write.
    kImmutable,
  };

  // Opens an existing file; never creates one. The connection does its own locking off
  // (SQLITE_OPEN_NOMUTEX): the owner serialises access.
  explicit Connection(const std::filesystem::path& file, Mode mode = Mode::kReadWrite);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one or more statements that take no parameters and return no rows the caller needs.
  void exec(std::string_view sql);
  Statement prepare(std::string_view sql) { return Statement(db_, sql); }
  void set_busy_timeout(int milliseconds);
  // For a connection a child inherited from its parent after fork(): closing it then must
  // not checkpoint and delete the write-ahead log, as the last connection to a file does,
  // since from the child the parent's connections are out of sight.
  void skip_checkpoint_on_close() noexcept;
  sqlite3* handle() const noexcept { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// BEGIN IMMEDIATE ... COMMIT; rolls back when left without commit(). IMMEDIATE takes the write
// lock up front, so the busy timeout covers the whole wait for another writer instead of a
// deferred transaction failing later on a lock upgrade.
class WriteTransaction {
 public:
  explicit WriteTransaction(Connection& connection);
  ~WriteTransaction();
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;

  void commit();

 private:
  Connection& connection_;
  bool open_ = true;
};

}  // namespace siteshelper::db::sqlite

#endif  // SITESHELPER_DB_SQLITE_INTERNAL_H_
