#include "app/db/site_oper.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "app/core/config.h"
#include "app/db/models/rate_window.h"
#include "app/db/sqlite_internal.h"
#include "app/db/store_file_internal.h"
#include "app/utils/error.h"
#include "app/utils/file_util.h"
#include "app/utils/held_across_fork.h"
#include "app/utils/mutex.h"
#include "app/utils/string_utils.h"
#include "app/utils/terminal_text.h"

namespace siteshelper::db {

namespace fs = std::filesystem;

namespace {

// Long enough to ride out another process's write transaction; a store that stays locked
// longer than this is reported as busy.
constexpr int kBusyTimeoutMs = 10'000;

// Entry i upgrades the schema from user_version i to i + 1. Append only: a released entry
// never changes, since files in the field are at every version up to the newest.
constexpr std::array<std::string_view, 2> kMigrations = {
    R"sql(
CREATE TABLE sites (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  domain TEXT NOT NULL,
  url TEXT,
  priority INTEGER NOT NULL,
  cookie TEXT,
  ua TEXT,
  apikey TEXT,
  token TEXT,
  proxy TEXT,
  timeout INTEGER,
  public INTEGER NOT NULL CHECK (public IN (0, 1)),
  note TEXT,
  is_active INTEGER NOT NULL CHECK (is_active IN (0, 1)),
  limit_interval INTEGER,
  limit_count INTEGER,
  limit_seconds INTEGER,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
) STRICT;
CREATE UNIQUE INDEX sites_domain ON sites (domain);
CREATE INDEX sites_active_order ON sites (is_active, priority, id);
)sql",
    // The rolling windows, in their written form (format_rate_windows()); NULL for none.
    R"sql(
ALTER TABLE sites ADD COLUMN rate_windows TEXT;
)sql",
};

// The version that has every column but rate_windows. A store at this version that can
// only be read (so not migrated) is read with no windows, as before they existed.
constexpr std::int64_t kVersionWithoutWindows = 1;

constexpr auto kNewestVersion = static_cast<std::int64_t>(kMigrations.size());

// Column order of every SELECT and RETURNING clause; read_site() depends on it.
#define SITE_COLUMNS_BUT_WINDOWS                                                         \
  "id, name, domain, url, priority, cookie, ua, apikey, token, proxy, timeout, public, " \
  "note, is_active, limit_interval, limit_count, limit_seconds, created_at, updated_at, "
#define SITE_COLUMNS SITE_COLUMNS_BUT_WINDOWS "rate_windows"

// 'now' is fixed for the duration of one statement, so both timestamps of a new row agree.
#define SITE_NOW "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')"

// ?1 is the id; ?2 to ?18 are the fields from name to limit_seconds and the rate windows
// (see bind_fields).
// Every row not plainly inactive, so that a row whose is_active holds something other than
// 0 or 1 is reported by the strict read instead of silently losing its limiter.
constexpr const char* kSelectActive =
    "SELECT " SITE_COLUMNS " FROM sites WHERE is_active IS NOT 0 ORDER BY priority, id";
constexpr const char* kSelectAll = "SELECT " SITE_COLUMNS " FROM sites ORDER BY priority, id";
constexpr const char* kSelectByDomain = "SELECT " SITE_COLUMNS " FROM sites WHERE domain = ?1";
// The same for a store at kVersionWithoutWindows.
constexpr const char* kSelectActiveWithoutWindows =
    "SELECT " SITE_COLUMNS_BUT_WINDOWS
    "NULL FROM sites WHERE is_active IS NOT 0 ORDER BY priority, id";
constexpr const char* kSelectAllWithoutWindows =
    "SELECT " SITE_COLUMNS_BUT_WINDOWS "NULL FROM sites ORDER BY priority, id";
constexpr const char* kSelectByDomainWithoutWindows =
    "SELECT " SITE_COLUMNS_BUT_WINDOWS "NULL FROM sites WHERE domain = ?1";
constexpr const char* kInsert =
    "INSERT INTO sites (name, domain, url, priority, cookie, ua, apikey, token, proxy, "
    "timeout, public, note, is_active, limit_interval, limit_count, limit_seconds, "
    "rate_windows, created_at, updated_at) "
    "VALUES (?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, " SITE_NOW
    ", " SITE_NOW ") RETURNING " SITE_COLUMNS;
constexpr const char* kUpdate =
    "UPDATE sites SET name = ?2, domain = ?3, url = ?4, priority = ?5, cookie = ?6, ua = ?7, "
    "apikey = ?8, token = ?9, proxy = ?10, timeout = ?11, public = ?12, note = ?13, "
    "is_active = ?14, limit_interval = ?15, limit_count = ?16, limit_seconds = ?17, "
    "rate_windows = ?18, updated_at = " SITE_NOW " WHERE id = ?1 RETURNING " SITE_COLUMNS;
constexpr const char* kDeleteByDomain = "DELETE FROM sites WHERE domain = ?1 RETURNING id";
// Changes whenever another connection, in this process or another, commits to the file; not
// for this connection's own commits.
constexpr const char* kDataVersion = "PRAGMA data_version";

#undef SITE_NOW
#undef SITE_COLUMNS
#undef SITE_COLUMNS_BUT_WINDOWS

// Reads one row of SITE_COLUMNS, checking each value against the column's declared type:
// a table recreated without STRICT (by another tool) could hold 'two' in limit_count or
// 'yes' in is_active, which SQLite's conversions would silently turn into 0, a rule off.
class RowReader {
 public:
  RowReader(const sqlite::Statement& row, const std::string& where) : row_(row), where_(where) {
    id_ = integer(0, "id");
  }

  std::int64_t id() const { return *id_; }

  std::int64_t integer(int column, const char* name) const {
    if (row_.column_type(column) != SQLITE_INTEGER) wrong(column, name, "an integer");
    return row_.column_int64(column);
  }
  std::optional<std::int64_t> optional_integer(int column, const char* name) const {
    if (row_.is_null(column)) return std::nullopt;
    return integer(column, name);
  }
  bool flag(int column, const char* name) const {
    const std::int64_t value = integer(column, name);
    if (value != 0 && value != 1) wrong(column, name, "0 or 1");
    return value == 1;
  }
  std::string text(int column, const char* name) const {
    if (row_.column_type(column) != SQLITE_TEXT) wrong(column, name, "text");
    std::string value = row_.column_text(column);
    if (!utils::is_valid_utf8(value)) fail(name, "holds text that is not UTF-8");
    return value;
  }
  std::optional<std::string> optional_text(int column, const char* name) const {
    if (row_.is_null(column)) return std::nullopt;
    return text(column, name);
  }
  std::vector<RateWindow> windows(int column, const char* name) const {
    const std::optional<std::string> written = optional_text(column, name);
    if (!written) return {};
    try {
      return parse_rate_windows(*written);
    } catch (const InvalidArgument& error) {
      fail(name, std::string("holds what is not a list of rate windows (") + error.what() + ")");
    }
  }

 private:
  [[noreturn]] void wrong(int column, const char* name, const char* expected) const {
    static constexpr const char* kTypeNames[] = {"",     "an integer", "a real number",
                                                 "text", "a blob",     "NULL"};
    const int type = row_.column_type(column);
    fail(name, std::string("holds ") + (type >= 1 && type <= 5 ? kTypeNames[type] : "a value") +
                   " where " + expected + " belongs");
  }
  [[noreturn]] void fail(const char* name, const std::string& why) const {
    throw SiteStoreError(where_ + ": row id " + (id_ ? std::to_string(*id_) : "?") + ", column " +
                         name + " " + why + " (was the table changed by another program?)");
  }

  const sqlite::Statement& row_;
  const std::string& where_;
  std::optional<std::int64_t> id_;
};

Site read_site(const sqlite::Statement& row, const std::string& where) {
  const RowReader r(row, where);
  Site site;
  site.id = r.id();
  site.name = r.text(1, "name");
  site.domain = r.text(2, "domain");
  site.url = r.optional_text(3, "url");
  site.priority = r.integer(4, "priority");
  site.cookie = r.optional_text(5, "cookie");
  site.ua = r.optional_text(6, "ua");
  site.apikey = r.optional_text(7, "apikey");
  site.token = r.optional_text(8, "token");
  site.proxy = r.optional_text(9, "proxy");
  site.timeout = r.optional_integer(10, "timeout");
  site.public_ = r.flag(11, "public");
  site.note = r.optional_text(12, "note");
  site.is_active = r.flag(13, "is_active");
  site.limit_interval = r.optional_integer(14, "limit_interval");
  site.limit_count = r.optional_integer(15, "limit_count");
  site.limit_seconds = r.optional_integer(16, "limit_seconds");
  site.created_at = r.text(17, "created_at");
  site.updated_at = r.text(18, "updated_at");
  site.rate_windows = r.windows(19, "rate_windows");
  return site;
}

// Text that reads back as written, and windows a read takes: refused before they are
// stored, since a read refuses them.
void require_readable(const Site& site, const std::string& domain) {
  try {
    check_rate_windows(site.rate_windows);
  } catch (const InvalidArgument& error) {
    throw SiteStoreError("the rate windows of site " + utils::quoted_text(domain) + ": " +
                         error.what() + "; they were not stored");
  }
  const std::pair<const char*, const std::optional<std::string>*> optional_fields[] = {
      {"url", &site.url},       {"cookie", &site.cookie}, {"ua", &site.ua},
      {"apikey", &site.apikey}, {"token", &site.token},   {"proxy", &site.proxy},
      {"note", &site.note}};
  const auto check = [&](const char* name, const std::string& text) {
    if (!utils::is_valid_utf8(text)) {
      throw SiteStoreError("the " + std::string(name) + " of site " + utils::quoted_text(domain) +
                           " is not UTF-8 text; it was not stored");
    }
  };
  check("name", site.name);
  for (const auto& [name, field] : optional_fields) {
    if (*field) check(name, **field);
  }
}

// Binds ?2 to ?18; `domain` is the normalised one.
void bind_fields(sqlite::Statement& statement, const Site& site, const std::string& domain) {
  statement.bind(2, std::string_view(site.name));
  statement.bind(3, std::string_view(domain));
  statement.bind_optional(4, site.url);
  statement.bind(5, site.priority);
  statement.bind_optional(6, site.cookie);
  statement.bind_optional(7, site.ua);
  statement.bind_optional(8, site.apikey);
  statement.bind_optional(9, site.token);
  statement.bind_optional(10, site.proxy);
  statement.bind_optional(11, site.timeout);
  statement.bind(12, std::int64_t{site.public_ ? 1 : 0});
  statement.bind_optional(13, site.note);
  statement.bind(14, std::int64_t{site.is_active ? 1 : 0});
  statement.bind_optional(15, site.limit_interval);
  statement.bind_optional(16, site.limit_count);
  statement.bind_optional(17, site.limit_seconds);
  if (site.rate_windows.empty()) {
    statement.bind_null(18);
  } else {
    statement.bind(18, std::string_view(format_rate_windows(site.rate_windows)));
  }
}

// What a failed system call on the store's file or directory means for the user.
std::string describe_errno(int error, const fs::path& dir) {
  switch (error) {
    case EACCES:
    case EPERM:
      return "permission denied (is the directory " + utils::quoted_text(dir.string()) +
             " writable by you?)";
    case EROFS:
      return "the file system is read-only";
    case ENOSPC:
    case EDQUOT:
      return "no space left on the device";
    default:
      return std::strerror(error);
  }
}

// Inspects the store's file, creating it (mode 0600, in 0700 directories) when absent, before
// SQLite sees it: SQLite would create it with the umask's mode and gives its -wal and -shm
// files the database file's mode. Returns why the store can only be read, or "".
std::string prepare_store_file(const fs::path& file) {
  const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
  const std::string name = utils::quoted_text(file.string());
  struct stat st;
  if (::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::stat(file.c_str(), &st) != 0) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(file, ec);
    throw SiteStoreError("site store " + name + " is a dangling symbolic link (to " +
                         utils::quoted_text(target.string()) +
                         ", which does not exist); restore its target or remove the link");
  }
  if (::stat(file.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      throw SiteStoreError("site store " + name +
                           ": cannot inspect: " + describe_errno(errno, dir));
    }
    try {
      if (file.has_parent_path()) utils::make_private_directories(dir);
      utils::create_private_file(file);
    } catch (const fs::filesystem_error& e) {
      throw SiteStoreError("cannot create the site store " + name + ": " +
                           utils::quoted_text(e.path1().string()) + ": " +
                           describe_errno(e.code().value(), e.path1().parent_path()));
    }
    if (::stat(file.c_str(), &st) != 0) {
      throw SiteStoreError("site store " + name +
                           ": cannot inspect: " + describe_errno(errno, dir));
    }
  }
  if (!S_ISREG(st.st_mode)) {
    throw SiteStoreError(name + ": not a regular file; it cannot hold the site store");
  }
  if (std::string why = why_untrusted("site store", file, st); !why.empty()) {
    throw SiteStoreError(why);
  }
  // SQLite needs to write the file, and to make its -wal and -shm files beside it.
  if (::access(file.c_str(), W_OK) != 0) {
    return errno == EROFS ? "its file system is read-only"
                          : "the file is not writable (mode " + mode_text(st.st_mode) + ")";
  }
  if (::access(dir.c_str(), W_OK) != 0) {
    return errno == EROFS
               ? "its file system is read-only"
               : "its directory " + utils::quoted_text(dir.string()) + " is not writable";
  }
  return "";
}

fs::path default_store_path() {
  const auto settings = core::settings();
  if (settings->CONFIG_DIR.empty()) {
    throw SiteStoreError("CONFIG_DIR is not set; it names the directory of the site store user.db");
  }
  return settings->CONFIG_DIR / "user.db";
}

}  // namespace

struct SiteOper::Impl {
  // The rows one listing statement returned, kept while the file is known not to have
  // changed since: no other connection has committed (PRAGMA data_version is as it was) and
  // this object has not written (every write drops the kept rows first, whatever its outcome).
  struct KeptRows {
    std::shared_ptr<const std::vector<Site>> rows;  // null: nothing kept
    std::int64_t data_version = 0;                  // as read before the rows were
    std::size_t count = 0;                          // rows last read, kept or since dropped
  };
  enum class Listing { kActive, kAll };

  explicit Impl(fs::path file);
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // The operations of SiteOper, each holding the mutex for its whole run. Their bodies are
  // lambdas that locked() runs; each says SITES_REQUIRES(mutex) so that the analysis checks
  // it against the lock locked() takes on this same object.
  // Shares the current rows under the mutex; the caller copies them after releasing it.
  std::shared_ptr<const std::vector<Site>> shared_rows(Listing listing) SITES_EXCLUDES(mutex);
  std::optional<Site> get(std::string_view domain) SITES_EXCLUDES(mutex);
  std::optional<Site> lookup(std::string_view domain) SITES_EXCLUDES(mutex);
  enum class Write { kInsert, kUpdate };
  Site write(Write kind, const Site& site, const std::string& domain) SITES_EXCLUDES(mutex);
  std::optional<Site> modify(std::string_view domain, const std::function<void(Site&)>& change)
      SITES_EXCLUDES(mutex);
  bool remove(std::string_view domain) SITES_EXCLUDES(mutex);

  // Runs `body` holding the mutex. SQLite's errors leave as SiteStoreError naming the file; a
  // unique-index violation as DuplicateDomain of `domain`, the domain being written.
  template <typename Body>
  auto locked(Body&& body, std::string_view domain = {}) -> decltype(body()) {
    utils::MutexLock lock(mutex);
    try {
      if (owner != utils::fork_generation()) reopen_in_child();
      return body();
    } catch (const sqlite::Error& error) {
      fail(error, domain);
    }
  }
  // As locked(), for a body that may write to the file: the kept rows are dropped first.
  template <typename Body>
  auto locked_write(Body&& body, std::string_view domain = {}) -> decltype(body()) {
    if (!read_only_reason.empty()) {
      throw SiteStoreError(where() + " can only be read: " + read_only_reason +
                           "; nothing was changed");
    }
    return locked(
        [&]() SITES_REQUIRES(mutex) {
          active_rows.rows.reset();
          all_rows.rows.reset();
          return body();
        },
        domain);
  }
  [[noreturn]] void fail(const sqlite::Error& error, std::string_view domain = {}) const;
  std::string where() const { return "site store " + utils::quoted_text(path.string()); }

  void open() SITES_REQUIRES(mutex);
  void open_read_only() SITES_REQUIRES(mutex);
  // In a child after fork(): closes the connection its parent opened, without the checkpoint
  // that would delete the parent's write-ahead log, and opens one of its own as the parent
  // did. A connection left open would keep SQLite believing the parent's locks on the file
  // are this process's, and the child would take none. fork() waited for any call on it to
  // end, so it is idle.
  void reopen_in_child() SITES_REQUIRES(mutex);
  void close_connection() SITES_REQUIRES(mutex);
  void switch_to_wal() SITES_REQUIRES(mutex);
  // kWithoutWindows: for a store at kVersionWithoutWindows opened only for reading.
  enum class Schema { kNewest, kWithoutWindows };
  void prepare_statements(Schema schema = Schema::kNewest) SITES_REQUIRES(mutex);
  // The record stored under `domain` as given, else under its normal form.
  std::optional<Site> find(std::string_view domain) SITES_REQUIRES(mutex);
  std::int64_t user_version() SITES_REQUIRES(mutex);
  void check_known(std::int64_t version) const;
  void migrate() SITES_REQUIRES(mutex);
  // `expected` rows are made room for up front: growing a vector of large records step by
  // step makes the allocator return memory to the system and fault it in again.
  std::vector<Site> select_all(sqlite::Statement& statement, std::size_t expected = 0)
      SITES_REQUIRES(mutex);
  std::int64_t current_data_version() SITES_REQUIRES(mutex);
  // The rows of `statement` as the file holds them now: the kept ones when it has not
  // changed, else read afresh and kept.
  std::shared_ptr<const std::vector<Site>> rows_now(KeptRows& kept, sqlite::Statement& statement)
      SITES_REQUIRES(mutex);
  Site write_one(sqlite::Statement& statement, const Site& site, const std::string& domain)
      SITES_REQUIRES(mutex);

  const fs::path path;
  // Why the store can only be read (a read-only file, directory or file system), or "" when
  // it is opened for writing too. Set once by the constructor.
  std::string read_only_reason;
  utils::Mutex mutex;
  // No thread is inside SQLite for this store at the moment of a fork().
  utils::HeldAcrossFork held_across_fork{mutex};
  // utils::fork_generation() of the process that opened the connection
  std::uint32_t owner SITES_GUARDED_BY(mutex) = utils::fork_generation();
  std::optional<sqlite::Connection> connection SITES_GUARDED_BY(mutex);
  sqlite::Statement select_active SITES_GUARDED_BY(mutex);
  sqlite::Statement select_all_sites SITES_GUARDED_BY(mutex);
  sqlite::Statement select_by_domain SITES_GUARDED_BY(mutex);
  sqlite::Statement insert SITES_GUARDED_BY(mutex);
  sqlite::Statement update SITES_GUARDED_BY(mutex);
  sqlite::Statement delete_by_domain SITES_GUARDED_BY(mutex);
  sqlite::Statement data_version SITES_GUARDED_BY(mutex);
  KeptRows active_rows SITES_GUARDED_BY(mutex);  // of select_active
  KeptRows all_rows SITES_GUARDED_BY(mutex);     // of select_all_sites
};

// The connection is opened and closed under the lock, so that a fork() meanwhile waits.
SiteOper::Impl::Impl(fs::path file) : path(std::move(file)) {
  read_only_reason = prepare_store_file(path);
  utils::MutexLock lock(mutex);
  try {
    read_only_reason.empty() ? open() : open_read_only();
  } catch (const sqlite::Error& error) {
    fail(error);
  }
}

void SiteOper::Impl::fail(const sqlite::Error& error, std::string_view domain) const {
  if (error.extended_code() == SQLITE_CONSTRAINT_UNIQUE && !domain.empty()) {
    throw DuplicateDomain(
        where() + ": a site with domain " + utils::quoted_text(domain) + " already exists",
        std::string(domain));
  }
  const int code = error.primary_code();
  if (code == SQLITE_NOTADB || code == SQLITE_CORRUPT) {
    throw SiteStoreError(where() + " is not a usable SQLite database (" + error.what() +
                         "); it was left untouched");
  }
  // SQLite's own words ("disk I/O error", "attempt to write a readonly database") do not
  // say what to do; the system error behind them does.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const int system_error = error.system_errno();
  if (code == SQLITE_FULL || system_error == ENOSPC || system_error == EDQUOT) {
    throw SiteStoreError(where() + ": no space left on the device (" + error.what() + ")");
  }
  if ((code == SQLITE_IOERR || code == SQLITE_CANTOPEN || code == SQLITE_READONLY) &&
      system_error != 0) {
    throw SiteStoreError(where() + ": " + describe_errno(system_error, dir) + " (" + error.what() +
                         ")");
  }
  if (code == SQLITE_READONLY) {
    throw SiteStoreError(where() + " cannot be written (" + error.what() +
                         "): are the file and its directory " + utils::quoted_text(dir.string()) +
                         " writable by you?");
  }
  throw SiteStoreError(where() + ": " + error.what());
}

SiteOper::Impl::~Impl() {
  utils::MutexLock lock(mutex);
  close_connection();
}

void SiteOper::Impl::close_connection() {
  for (sqlite::Statement* statement : {&select_active, &select_all_sites, &select_by_domain,
                                       &insert, &update, &delete_by_domain, &data_version}) {
    *statement = sqlite::Statement();  // finalised before the connection closes
  }
  if (connection && owner != utils::fork_generation()) connection->skip_checkpoint_on_close();
  connection.reset();
}

void SiteOper::Impl::reopen_in_child() {
  active_rows = KeptRows{};
  all_rows = KeptRows{};
  close_connection();
  owner = utils::fork_generation();
  if (!read_only_reason.empty()) {
    open_read_only();
    return;
  }
  // As open() did, but its checks and changes to the file were made already, and the reason
  // to refuse writes, which the parent settled, stays as it was.
  connection.emplace(path);
  connection->set_busy_timeout(kBusyTimeoutMs);
  prepare_statements();
}

void SiteOper::Impl::open() {
  connection.emplace(path);
  // SQLite falls back to read-only when it may not write the file.
  if (sqlite3_db_readonly(connection->handle(), "main") == 1) {
    read_only_reason = "SQLite could open it only for reading";
    open_read_only();
    return;
  }
  connection->set_busy_timeout(kBusyTimeoutMs);
  // Migrating reads the file and checks its schema first, so that a file that is not ours
  // is refused before anything, even the journal mode, is written to it.
  migrate();
  switch_to_wal();
  prepare_statements();
}

// Switching a new file to WAL needs the file to itself: while other processes that opened
// it at the same moment hold their locks, SQLite reports it busy or leaves the mode as it
// was, so the switch is tried again for as long as a busy store is waited for.
void SiteOper::Impl::switch_to_wal() {
  constexpr auto kRetryPause = std::chrono::milliseconds(5);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    std::string mode = "none";
    try {
      sqlite::Statement wal = connection->prepare("PRAGMA journal_mode = WAL");
      if (wal.step()) mode = wal.column_text(0);
    } catch (const sqlite::Error& error) {
      if (error.primary_code() != SQLITE_BUSY && error.primary_code() != SQLITE_LOCKED) throw;
      mode = "busy";
    }
    if (mode == "wal") return;
    if (std::chrono::steady_clock::now() >= deadline) {
      throw SiteStoreError(where() + ": cannot switch to WAL mode (journal mode stays " +
                           utils::quoted_text(mode) + ")");
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

// For the commands that only read: nothing is migrated or written, and writes are refused
// by locked_write() with the reason.
void SiteOper::Impl::open_read_only() {
  connection.emplace(path, sqlite::Connection::Mode::kReadOnly);
  connection->set_busy_timeout(kBusyTimeoutMs);
  std::int64_t version = 0;
  try {
    version = user_version();
  } catch (const sqlite::Error& error) {
    // A store in WAL mode needs its -shm file, which an unwritable directory may lack: with
    // nobody able to write there, the file cannot change under us.
    if (error.primary_code() != SQLITE_CANTOPEN && error.primary_code() != SQLITE_READONLY) {
      throw;
    }
    connection.emplace(path, sqlite::Connection::Mode::kImmutable);
    version = user_version();
  }
  check_known(version);
  if (version == kVersionWithoutWindows) {
    prepare_statements(Schema::kWithoutWindows);
    return;
  }
  if (version != kNewestVersion) {
    throw SiteStoreError(where() +
                         " needs its schema made or upgraded, which needs write access, but " +
                         read_only_reason);
  }
  prepare_statements();
}

void SiteOper::Impl::prepare_statements(Schema schema) {
  if (schema == Schema::kWithoutWindows) {
    // Only read: writes are refused before they reach a statement.
    select_active = connection->prepare(kSelectActiveWithoutWindows);
    select_all_sites = connection->prepare(kSelectAllWithoutWindows);
    select_by_domain = connection->prepare(kSelectByDomainWithoutWindows);
    data_version = connection->prepare(kDataVersion);
    return;
  }
  select_active = connection->prepare(kSelectActive);
  select_all_sites = connection->prepare(kSelectAll);
  select_by_domain = connection->prepare(kSelectByDomain);
  insert = connection->prepare(kInsert);
  update = connection->prepare(kUpdate);
  delete_by_domain = connection->prepare(kDeleteByDomain);
  data_version = connection->prepare(kDataVersion);
}

std::int64_t SiteOper::Impl::user_version() {
  sqlite::Statement statement = connection->prepare("PRAGMA user_version");
  statement.step();
  return statement.column_int64(0);
}

void SiteOper::Impl::check_known(std::int64_t version) const {
  if (version < 0 || version > kNewestVersion) {
    throw SiteStoreError(where() + " has schema version " + std::to_string(version) +
                         ", which this program does not know (newest " +
                         std::to_string(kNewestVersion) + "); it was left untouched");
  }
}

void SiteOper::Impl::migrate() {
  const std::int64_t seen = user_version();  // the first read: a non-database fails here
  check_known(seen);
  if (seen == kNewestVersion) return;  // the common case takes no write lock
  // Again under the write lock, so that two processes opening a new file migrate it once.
  sqlite::WriteTransaction transaction(*connection);
  const std::int64_t version = user_version();
  check_known(version);
  if (version == 0) {
    sqlite::Statement tables = connection->prepare("SELECT count(*) FROM sqlite_schema");
    tables.step();
    if (tables.column_int64(0) != 0) {
      throw SiteStoreError(where() +
                           " is an SQLite database of some other program (it has tables but no "
                           "schema version); it was left untouched");
    }
  }
  for (auto step = version; step < kNewestVersion; ++step) {
    connection->exec(kMigrations[static_cast<std::size_t>(step)]);
  }
  // PRAGMA takes no parameters; the value is our own constant.
  connection->exec("PRAGMA user_version = " + std::to_string(kNewestVersion));
  transaction.commit();
}

std::vector<Site> SiteOper::Impl::select_all(sqlite::Statement& statement, std::size_t expected) {
  sqlite::StatementRun run(statement);
  std::vector<Site> sites;
  sites.reserve(expected);
  while (run->step()) sites.push_back(read_site(statement, where()));
  return sites;
}

std::int64_t SiteOper::Impl::current_data_version() {
  sqlite::StatementRun run(data_version);
  if (!run->step()) throw SiteStoreError(where() + ": PRAGMA data_version returned no row");
  return data_version.column_int64(0);
}

std::shared_ptr<const std::vector<Site>> SiteOper::Impl::rows_now(KeptRows& kept,
                                                                  sqlite::Statement& statement) {
  // The version is read before the rows, so kept rows are never older than their version:
  // a commit in between at worst causes one needless reread on the next call.
  const std::int64_t version = current_data_version();
  if (kept.rows && kept.data_version == version) return kept.rows;
  kept.rows.reset();
  // The previous count, with room for a few more, is a good guess of the new one.
  auto fresh = std::make_shared<const std::vector<Site>>(select_all(statement, kept.count + 8));
  kept.count = fresh->size();
  kept.data_version = version;
  kept.rows = fresh;
  return fresh;
}

Site SiteOper::Impl::write_one(sqlite::Statement& statement, const Site& site,
                               const std::string& domain) {
  sqlite::StatementRun run(statement);
  run->bind(1, site.id);
  bind_fields(statement, site, domain);
  if (!run->step()) throw SiteStoreError(where() + ": no site with id " + std::to_string(site.id));
  Site stored = read_site(statement, where());
  while (run->step()) {
  }  // finish the statement, ending its implicit transaction
  return stored;
}

std::shared_ptr<const std::vector<Site>> SiteOper::Impl::shared_rows(Listing listing) {
  return locked([&]() SITES_REQUIRES(mutex) {
    return listing == Listing::kActive ? rows_now(active_rows, select_active)
                                       : rows_now(all_rows, select_all_sites);
  });
}

std::optional<Site> SiteOper::Impl::find(std::string_view domain) {
  const auto by = [&](std::string_view key) SITES_REQUIRES(mutex) -> std::optional<Site> {
    sqlite::StatementRun run(select_by_domain);
    run->bind(1, key);
    if (!run->step()) return std::nullopt;
    return read_site(select_by_domain, where());
  };
  if (auto site = by(domain)) return site;
  const std::string normal = utils::StringUtils::get_url_domain(domain);
  if (normal.empty() || normal == domain) return std::nullopt;
  return by(normal);
}

std::optional<Site> SiteOper::Impl::get(std::string_view domain) {
  return locked([&]() SITES_REQUIRES(mutex) -> std::optional<Site> {
    sqlite::StatementRun run(select_by_domain);
    run->bind(1, domain);
    if (!run->step()) return std::nullopt;
    return read_site(select_by_domain, where());
  });
}

std::optional<Site> SiteOper::Impl::lookup(std::string_view domain) {
  return locked([&]() SITES_REQUIRES(mutex) { return find(domain); });
}

Site SiteOper::Impl::write(Write kind, const Site& site, const std::string& domain) {
  return locked_write(
      [&]() SITES_REQUIRES(mutex) {
        return write_one(kind == Write::kInsert ? insert : update, site, domain);
      },
      domain);
}

std::optional<Site> SiteOper::Impl::modify(std::string_view domain,
                                           const std::function<void(Site&)>& change) {
  return locked_write(
      [&]() SITES_REQUIRES(mutex) -> std::optional<Site> {
        // Read and write under one write lock: another process's change to other fields
        // between the two would otherwise be written over with what was read before it.
        sqlite::WriteTransaction transaction(*connection);
        std::optional<Site> site = find(domain);
        if (!site) return std::nullopt;
        const std::string stored_domain = site->domain;
        change(*site);
        // A stored domain that is not in normal form stays as it is unless changed.
        const std::string new_domain =
            site->domain == stored_domain ? stored_domain : normalised_domain(site->domain);
        require_readable(*site, new_domain);
        Site stored = write_one(update, *site, new_domain);
        transaction.commit();
        return stored;
      },
      domain);
}

bool SiteOper::Impl::remove(std::string_view domain) {
  return locked_write([&]() SITES_REQUIRES(mutex) {
    const auto remove_key = [&](std::string_view key) SITES_REQUIRES(mutex) {
      sqlite::StatementRun run(delete_by_domain);
      run->bind(1, key);
      const bool removed = run->step();
      while (run->step()) {
      }
      return removed;
    };
    if (remove_key(domain)) return true;
    const std::string key = normalised_domain(domain);
    return key != domain && remove_key(key);
  });
}

std::string normalised_domain(std::string_view domain) {
  std::string host = utils::StringUtils::get_url_domain(domain);
  if (host.empty()) throw SiteStoreError("not a valid domain: " + utils::quoted_text(domain));
  return host;
}

SiteOper::SiteOper() : SiteOper(default_store_path()) {}

SiteOper::SiteOper(fs::path db_file) : impl_(std::make_unique<Impl>(std::move(db_file))) {}

SiteOper::~SiteOper() = default;

const fs::path& SiteOper::path() const noexcept { return impl_->path; }

std::vector<Site> SiteOper::list_active() const {
  return *impl_->shared_rows(Impl::Listing::kActive);
}

std::shared_ptr<const std::vector<Site>> SiteOper::shared_active() const {
  return impl_->shared_rows(Impl::Listing::kActive);
}

std::vector<Site> SiteOper::list() const { return *impl_->shared_rows(Impl::Listing::kAll); }

std::optional<Site> SiteOper::get_by_domain(std::string_view domain) const {
  return impl_->get(domain);
}

std::optional<Site> SiteOper::find(std::string_view domain) const { return impl_->lookup(domain); }

Site SiteOper::add(const Site& site) {
  const std::string domain = normalised_domain(site.domain);
  require_readable(site, domain);
  return impl_->write(Impl::Write::kInsert, site, domain);
}

Site SiteOper::update(const Site& site) {
  const std::string domain = normalised_domain(site.domain);
  require_readable(site, domain);
  return impl_->write(Impl::Write::kUpdate, site, domain);
}

std::optional<Site> SiteOper::modify(std::string_view domain,
                                     const std::function<void(Site&)>& change) {
  return impl_->modify(domain, change);
}

bool SiteOper::remove(std::string_view domain) { return impl_->remove(domain); }

}  // namespace siteshelper::db
