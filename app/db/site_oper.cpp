#include "app/db/site_oper.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

#include "app/core/config.h"
#include "app/db/sqlite_internal.h"
#include "app/utils/string_utils.h"

namespace app::db {

namespace fs = std::filesystem;

namespace {

// Long enough to ride out another process's write transaction; a store that stays locked
// longer than this is reported as busy.
constexpr int kBusyTimeoutMs = 10'000;

// Entry i upgrades the schema from user_version i to i + 1. Append only: a released entry
// never changes, since files in the field are at every version up to the newest.
constexpr std::array<std::string_view, 1> kMigrations = {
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
};

constexpr auto kNewestVersion = static_cast<std::int64_t>(kMigrations.size());

// Column order of every SELECT and RETURNING clause; read_site() depends on it.
#define SITE_COLUMNS                                                                     \
  "id, name, domain, url, priority, cookie, ua, apikey, token, proxy, timeout, public, " \
  "note, is_active, limit_interval, limit_count, limit_seconds, created_at, updated_at"

// 'now' is fixed for the duration of one statement, so both timestamps of a new row agree.
#define SITE_NOW "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')"

// ?1 is the id; ?2 to ?17 are the fields from name to limit_seconds (see bind_fields).
constexpr const char* kSelectActive =
    "SELECT " SITE_COLUMNS " FROM sites WHERE is_active = 1 ORDER BY priority, id";
constexpr const char* kSelectAll = "SELECT " SITE_COLUMNS " FROM sites ORDER BY priority, id";
constexpr const char* kSelectByDomain = "SELECT " SITE_COLUMNS " FROM sites WHERE domain = ?1";
constexpr const char* kInsert =
    "INSERT INTO sites (name, domain, url, priority, cookie, ua, apikey, token, proxy, "
    "timeout, public, note, is_active, limit_interval, limit_count, limit_seconds, "
    "created_at, updated_at) "
    "VALUES (?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, " SITE_NOW
    ", " SITE_NOW ") RETURNING " SITE_COLUMNS;
constexpr const char* kUpdate =
    "UPDATE sites SET name = ?2, domain = ?3, url = ?4, priority = ?5, cookie = ?6, ua = ?7, "
    "apikey = ?8, token = ?9, proxy = ?10, timeout = ?11, public = ?12, note = ?13, "
    "is_active = ?14, limit_interval = ?15, limit_count = ?16, limit_seconds = ?17, "
    "updated_at = " SITE_NOW " WHERE id = ?1 RETURNING " SITE_COLUMNS;
constexpr const char* kDeleteByDomain = "DELETE FROM sites WHERE domain = ?1 RETURNING id";
// Changes whenever another connection, in this process or another, commits to the file; not
// for this connection's own commits.
constexpr const char* kDataVersion = "PRAGMA data_version";

#undef SITE_NOW
#undef SITE_COLUMNS

// How much of a domain or path a message repeats.
constexpr std::size_t kMaxQuotedBytes = 200;

// Quotes text for a one-line message: control bytes, quotes and backslashes are escaped, and
// text past kMaxQuotedBytes is cut with "...".
std::string quote(std::string_view text) {
  std::string out = "\"";
  for (const char c : text.substr(0, kMaxQuotedBytes)) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  if (text.size() > kMaxQuotedBytes) out += "...";
  return out + "\"";
}

std::string normalised_domain(std::string_view input) {
  std::string domain = utils::StringUtils::get_url_domain(input);
  if (domain.empty()) throw SiteStoreError("not a valid domain: " + quote(input));
  return domain;
}

Site read_site(const sqlite::Statement& row) {
  Site site;
  site.id = row.column_int64(0);
  site.name = row.column_text(1);
  site.domain = row.column_text(2);
  site.url = row.column_optional_text(3);
  site.priority = row.column_int64(4);
  site.cookie = row.column_optional_text(5);
  site.ua = row.column_optional_text(6);
  site.apikey = row.column_optional_text(7);
  site.token = row.column_optional_text(8);
  site.proxy = row.column_optional_text(9);
  site.timeout = row.column_optional_int64(10);
  site.public_ = row.column_int64(11) != 0;
  site.note = row.column_optional_text(12);
  site.is_active = row.column_int64(13) != 0;
  site.limit_interval = row.column_optional_int64(14);
  site.limit_count = row.column_optional_int64(15);
  site.limit_seconds = row.column_optional_int64(16);
  site.created_at = row.column_text(17);
  site.updated_at = row.column_text(18);
  return site;
}

// Binds ?2 to ?17; `domain` is the normalised one.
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
}

// Creates the file with mode 0600 before SQLite sees it, so that SQLite never creates it
// with the umask's mode; SQLite gives its -wal and -shm files the database file's mode.
void create_file_if_absent(const fs::path& file) {
  std::error_code ec;
  const fs::file_status status = fs::status(file, ec);
  if (status.type() == fs::file_type::regular) return;
  if (status.type() != fs::file_type::not_found) {
    if (ec) throw SiteStoreError(quote(file.string()) + ": cannot inspect: " + ec.message());
    throw SiteStoreError(quote(file.string()) +
                         ": not a regular file; it cannot hold the site store");
  }
  if (file.has_parent_path()) {
    fs::create_directories(file.parent_path(), ec);
    if (ec) {
      throw SiteStoreError(quote(file.parent_path().string()) +
                           ": cannot create the site store's directory: " + ec.message());
    }
  }
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return;  // another process created it first
    throw SiteStoreError(quote(file.string()) + ": cannot create: " + std::strerror(errno));
  }
  // The umask can only take bits away, but it may take the owner's too: set the mode exactly.
  const int chmod_rc = ::fchmod(fd, 0600);
  const int chmod_errno = errno;
  ::close(fd);
  if (chmod_rc != 0) {
    throw SiteStoreError(quote(file.string()) +
                         ": cannot set mode 0600: " + std::strerror(chmod_errno));
  }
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

  explicit Impl(fs::path file);

  // Runs `body` holding the mutex. SQLite's errors leave as SiteStoreError naming the file; a
  // unique-index violation as DuplicateDomain of `domain`, the domain being written.
  template <typename Body>
  auto locked(Body&& body, std::string_view domain = {}) -> decltype(body()) {
    std::lock_guard lock(mutex);
    try {
      return body();
    } catch (const sqlite::Error& error) {
      fail(error, domain);
    }
  }
  // As locked(), for a body that may write to the file: the kept rows are dropped first.
  template <typename Body>
  auto locked_write(Body&& body, std::string_view domain = {}) -> decltype(body()) {
    return locked(
        [&] {
          active_rows.rows.reset();
          all_rows.rows.reset();
          return body();
        },
        domain);
  }
  [[noreturn]] void fail(const sqlite::Error& error, std::string_view domain = {}) const;
  std::string where() const { return "site store " + quote(path.string()); }

  void open();
  std::int64_t user_version();
  void check_known(std::int64_t version) const;
  void migrate();
  // `expected` rows are made room for up front: growing a vector of large records step by
  // step makes the allocator return memory to the system and fault it in again.
  std::vector<Site> select_all(sqlite::Statement& statement, std::size_t expected = 0);
  std::int64_t current_data_version();
  // The rows of `statement` as the file holds them now: the kept ones when it has not
  // changed, else read afresh and kept. Call with the mutex held.
  std::shared_ptr<const std::vector<Site>> rows_now(KeptRows& kept, sqlite::Statement& statement);
  // Shares the current rows under the mutex; the caller copies them after releasing it.
  std::shared_ptr<const std::vector<Site>> shared_rows(KeptRows& kept,
                                                       sqlite::Statement& statement) {
    return locked([&] { return rows_now(kept, statement); });
  }
  Site write_one(sqlite::Statement& statement, const Site& site, const std::string& domain);

  const fs::path path;
  std::mutex mutex;  // guards everything below
  std::optional<sqlite::Connection> connection;
  sqlite::Statement select_active;
  sqlite::Statement select_all_sites;
  sqlite::Statement select_by_domain;
  sqlite::Statement insert;
  sqlite::Statement update;
  sqlite::Statement delete_by_domain;
  sqlite::Statement data_version;
  KeptRows active_rows;  // of select_active
  KeptRows all_rows;     // of select_all_sites
};

SiteOper::Impl::Impl(fs::path file) : path(std::move(file)) {
  create_file_if_absent(path);
  try {
    open();
  } catch (const sqlite::Error& error) {
    fail(error);
  }
}

void SiteOper::Impl::fail(const sqlite::Error& error, std::string_view domain) const {
  if (error.extended_code() == SQLITE_CONSTRAINT_UNIQUE && !domain.empty()) {
    throw DuplicateDomain(where() + ": a site with domain " + quote(domain) + " already exists",
                          std::string(domain));
  }
  const int code = error.primary_code();
  if (code == SQLITE_NOTADB || code == SQLITE_CORRUPT) {
    throw SiteStoreError(where() + " is not a usable SQLite database (" + error.what() +
                         "); it was left untouched");
  }
  throw SiteStoreError(where() + ": " + error.what());
}

void SiteOper::Impl::open() {
  connection.emplace(path);
  // SQLite falls back to read-only when it may not write the file; say so plainly instead
  // of failing later on the journal mode or the first write.
  if (sqlite3_db_readonly(connection->handle(), "main") == 1) {
    throw SiteStoreError(where() + " is not writable; the site store needs read and write access");
  }
  connection->set_busy_timeout(kBusyTimeoutMs);
  // Migrating reads the file and checks its schema first, so that a file that is not ours
  // is refused before anything, even the journal mode, is written to it.
  migrate();
  sqlite::Statement wal = connection->prepare("PRAGMA journal_mode = WAL");
  const std::string mode = wal.step() ? wal.column_text(0) : std::string("none");
  if (mode != "wal") {
    throw SiteStoreError(where() + ": cannot switch to WAL mode (journal mode stays " +
                         quote(mode) + ")");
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
  while (run->step()) sites.push_back(read_site(statement));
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
  Site stored = read_site(statement);
  while (run->step()) {
  }  // finish the statement, ending its implicit transaction
  return stored;
}

SiteOper::SiteOper() : SiteOper(default_store_path()) {}

SiteOper::SiteOper(fs::path db_file) : impl_(std::make_unique<Impl>(std::move(db_file))) {}

SiteOper::~SiteOper() = default;

const fs::path& SiteOper::path() const noexcept { return impl_->path; }

std::vector<Site> SiteOper::list_active() const {
  return *impl_->shared_rows(impl_->active_rows, impl_->select_active);
}

std::vector<Site> SiteOper::list() const {
  return *impl_->shared_rows(impl_->all_rows, impl_->select_all_sites);
}

std::optional<Site> SiteOper::get_by_domain(std::string_view domain) const {
  return impl_->locked([&]() -> std::optional<Site> {
    sqlite::StatementRun run(impl_->select_by_domain);
    run->bind(1, domain);
    if (!run->step()) return std::nullopt;
    return read_site(impl_->select_by_domain);
  });
}

Site SiteOper::add(Site site) {
  const std::string domain = normalised_domain(site.domain);
  return impl_->locked_write([&] { return impl_->write_one(impl_->insert, site, domain); }, domain);
}

Site SiteOper::update(const Site& site) {
  const std::string domain = normalised_domain(site.domain);
  return impl_->locked_write([&] { return impl_->write_one(impl_->update, site, domain); }, domain);
}

bool SiteOper::remove(std::string_view domain) {
  const std::string key = normalised_domain(domain);
  return impl_->locked_write([&] {
    sqlite::StatementRun run(impl_->delete_by_domain);
    run->bind(1, std::string_view(key));
    const bool removed = run->step();
    while (run->step()) {
    }
    return removed;
  });
}

}  // namespace app::db
