/*
 * Wraps SQLite's C calls so that result codes become exceptions and handles are released by
 * destructors. A Connection opens the file and prepares Statements, which borrow its raw handle;
 * the owner binds values, steps, reads columns and resets before the next run. Failures reported
 * by SQLite go through one helper that reads the code and message off the connection, so it must
 * run before another call on that connection. Destructors and reset() drop result codes instead of
 * throwing. Statements must be destroyed before their Connection.
 */
#include "app/db/sqlite_internal.h"

#include <sqlite3.h>

#include <limits>
#include <string>
#include <utility>

#include "app/utils/string_utils.h"

namespace siteshelper::db::sqlite {

namespace {

[[noreturn]] void throw_last_error(sqlite3* db, int code) {
  // The connection's message belongs to its last failed call, which is the one at hand:
  // connections are used by one thread at a time.
  const int extended = db != nullptr ? sqlite3_extended_errcode(db) : code;
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  // SQLite owns the message and may overwrite it on the next call; Error keeps its own copy.
  throw Error(extended, message, db != nullptr ? sqlite3_system_errno(db) : 0);
}

// SQLite takes lengths as int and reads a negative one as "up to the first NUL". Unchecked,
// 3,000,000,000 bytes would become -1294967296 with a 32-bit int.
int checked_length(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw Error(SQLITE_TOOBIG, "string or blob too big");
  }
  return static_cast<int>(text.size());
}

}  // namespace

Error::Error(int extended_code, const std::string& message, int system_errno)
    : std::runtime_error(message), extended_code_(extended_code), system_errno_(system_errno) {}

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db, sql.data(), checked_length(sql), SQLITE_PREPARE_PERSISTENT,
                                    &stmt_, &tail);
  if (rc != SQLITE_OK) throw_last_error(db, rc);
  if (tail != nullptr && *tail != '\0') {
    // The destructor does not run for an object whose constructor throws, so the prepared
    // statement is released here.
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    throw Error(SQLITE_MISUSE, "more than one statement in: " + std::string(sql));
  }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// The source is left with a null statement, which its destructor can finalize as a no-op.
Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(other.db_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  // On self-assignment the finalize below would destroy the very statement being kept.
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = other.db_;
  }
  return *this;
}

void Statement::fail(int code) const { throw_last_error(db_, code); }

void Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT: SQLite copies the bytes, so the caller's buffer may go away.
  const int rc =
      sqlite3_bind_text(stmt_, index, text.data(), checked_length(text), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) fail(rc);
}

void Statement::bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) fail(rc);
}

void Statement::bind_optional(int index, const std::optional<std::string>& text) {
  text ? bind(index, std::string_view(*text)) : bind_null(index);
}

void Statement::bind_optional(int index, const std::optional<std::int64_t>& value) {
  value ? bind(index, *value) : bind_null(index);
}

void Statement::bind_null(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) fail(rc);
}

void Statement::bind_double(int index, double value) {
  const int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) fail(rc);
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Any other code, a busy database included, ends up here; fail() never returns, so no return
  // value is needed.
  fail(rc);
}

void Statement::reset() noexcept {
  sqlite3_reset(stmt_);
  // sqlite3_reset() keeps the bound values; without this call a parameter left unbound in the next
  // run would reuse the old one.
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_type(int column) const { return sqlite3_column_type(stmt_, column); }

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::int64_t Statement::column_int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::column_text(int column) const {
  // The text must be fetched before its size, since fetching may convert the value: an integer 42
  // becomes "42", 2 bytes. The pointer is SQLite's and lasts only until the statement moves on,
  // hence the copy returned below.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  if (text == nullptr) {
    // NULL reads as empty text; a null pointer for a non-NULL value means the copy failed.
    if (sqlite3_column_type(stmt_, column) != SQLITE_NULL) fail(SQLITE_NOMEM);
    return {};
  }
  return std::string(text, static_cast<std::size_t>(size));
}

std::optional<std::string> Statement::column_optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return column_text(column);
}

std::optional<std::int64_t> Statement::column_optional_int64(int column) const {
  // SQLite reads NULL as 0 here, so the check is what tells a missing value from a stored zero.
  if (is_null(column)) return std::nullopt;
  return column_int64(column);
}

namespace {

// A file: URI for `file`, whose own '%', '?' and '#' would otherwise be read as URI syntax.
std::string immutable_uri(const std::filesystem::path& file) {
  std::string uri = "file:";
  for (const char c : std::filesystem::absolute(file).lexically_normal().string()) {
    if (c == '%' || c == '?' || c == '#') {
      uri += '%';
      utils::append_hex(uri, static_cast<unsigned char>(c), 2);
    } else {
      uri += c;
    }
  }
  return uri + "?immutable=1";
}

}  // namespace

Connection::Connection(const std::filesystem::path& file, Mode mode) {
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  flags |= mode == Mode::kReadWrite ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
  std::string name = file.string();
  if (mode == Mode::kImmutable) {
    flags |= SQLITE_OPEN_URI;
    name = immutable_uri(file);
  }
  const int rc = sqlite3_open_v2(name.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the error details and must be
    // closed. They are copied first, as closing frees them; the handle is null only when SQLite
    // could not allocate it.
    const Error error(db_ != nullptr ? sqlite3_extended_errcode(db_) : rc,
                      db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc),
                      db_ != nullptr ? sqlite3_system_errno(db_) : 0);
    sqlite3_close(db_);
    db_ = nullptr;
    throw error;
  }
}

// sqlite3_close() refuses while statements are unfinalized and would leave the connection open, so
// they have to go first.
Connection::~Connection() { sqlite3_close(db_); }

void Connection::exec(std::string_view sql) {
  const std::string text(sql);  // sqlite3_exec wants a terminated string
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw_last_error(db_, rc);
}

void Connection::set_busy_timeout(int milliseconds) {
  const int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) throw_last_error(db_, rc);
}

void Connection::skip_checkpoint_on_close() noexcept {
  sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

WriteTransaction::WriteTransaction(Connection& connection) : connection_(connection) {
  // If this throws, no transaction was begun and the destructor does not run, so nothing is rolled
  // back.
  connection_.exec("BEGIN IMMEDIATE");
}

WriteTransaction::~WriteTransaction() {
  // Calls SQLite directly because exec() can throw, and an exception leaving a destructor ends the
  // process.
  if (open_) sqlite3_exec(connection_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void WriteTransaction::commit() {
  connection_.exec("COMMIT");
  // Reached only when COMMIT succeeded; if it throws, open_ stays true and the destructor rolls
  // back.
  open_ = false;
}

}  // namespace siteshelper::db::sqlite
