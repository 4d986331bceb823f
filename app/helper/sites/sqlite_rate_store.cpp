#include "app/helper/sites/sqlite_rate_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "app/db/sqlite_internal.h"
#include "app/utils/file_util.h"
#include "app/utils/held_across_fork.h"
#include "app/utils/mutex.h"
#include "app/utils/terminal_text.h"

namespace app::helper::sites {
namespace {

namespace fs = std::filesystem;
namespace sql = db::sqlite;

// user_version of the layout below. A file of a newer layout is refused, never rewritten.
constexpr std::int64_t kLayoutVersion = 1;
constexpr const char* kCreate =
    "CREATE TABLE rate_state (domain TEXT PRIMARY KEY NOT NULL, last_visit_time REAL NOT NULL, "
    "count INTEGER NOT NULL) STRICT, WITHOUT ROWID";
constexpr const char* kSelect = "SELECT last_visit_time, count FROM rate_state WHERE domain = ?1";
constexpr const char* kUpsert =
    "INSERT INTO rate_state (domain, last_visit_time, count) VALUES (?1, ?2, ?3) "
    "ON CONFLICT (domain) DO UPDATE SET last_visit_time = excluded.last_visit_time, "
    "count = excluded.count";

// While another process holds the write lock, a check first only yields the processor a few
// times, then polls with pauses growing to the longer one: a transaction here lasts
// microseconds, and SQLite's own busy handler sleeps whole milliseconds, leaving the lock idle.
constexpr int kYieldingAttempts = 8;
constexpr std::chrono::microseconds kFirstLockPoll{10};
constexpr std::chrono::microseconds kMaxLockPoll{200};

// Creates the file with mode 0600, and any missing directory above it with 0700, before
// SQLite sees it, so that neither takes the umask's mode; SQLite gives its -wal and -shm
// files the database file's mode.
void create_private_file(const fs::path& file, const std::string& where) {
  std::error_code ec;
  const fs::file_status status = fs::status(file, ec);
  if (status.type() == fs::file_type::regular) return;
  if (status.type() != fs::file_type::not_found) {
    throw RateStoreUnavailable(
        where + ": " +
        (ec ? "cannot inspect: " + ec.message() : std::string("not a regular file")));
  }
  try {
    if (file.has_parent_path()) utils::make_private_directories(file.parent_path());
    utils::create_private_file(file);  // false: another process created it first
  } catch (const fs::filesystem_error& e) {
    throw RateStoreUnavailable(where + ": cannot create: " + e.code().message());
  }
}

}  // namespace

struct SqliteRateStore::Impl {
  // One open connection and its statements, prepared once for the connection's life.
  struct Handle {
    explicit Handle(const fs::path& file) : connection(file) {}
    sql::Connection connection;
    sql::Statement begin, commit, rollback, select, upsert;
  };

  Impl(fs::path file, int wait_ms) : path(std::move(file)), lock_wait(wait_ms) {}

  std::string where() const {
    return "sqlite rate limit store " + utils::quoted_text(path.string());
  }
  void open() SITES_REQUIRES(mutex);
  // In a child after fork(), the handle its parent opened: closed, but without the checkpoint
  // that would delete the parent's write-ahead log. Until it is, every connection this process
  // opens to the file shares SQLite's record of the parent's locks and takes none of its own.
  // fork() waited for the call on it to end, so it is idle.
  void drop_inherited() SITES_REQUIRES(mutex);
  void set_up_file(sql::Connection& connection) SITES_REQUIRES(mutex);
  // SQLite calls it inside a step that run() makes holding the mutex; the analysis cannot
  // follow a call through SQLite.
  static int on_busy(void* self, int attempts) SITES_NO_THREAD_SAFETY_ANALYSIS;
  template <typename Body>
  RateReply run(Body&& body);
  RateReply check(Handle& h, const RateRequest& request);
  RateReply peek(Handle& h, const RateRequest& request);

  const fs::path path;
  const std::chrono::milliseconds lock_wait;
  utils::Mutex mutex;
  // No thread is inside SQLite for this store at the moment of a fork().
  utils::HeldAcrossFork held_across_fork{mutex};
  std::unique_ptr<Handle> handle SITES_GUARDED_BY(mutex);
  // utils::fork_generation() of the process that opened `handle`
  std::uint32_t owner SITES_GUARDED_BY(mutex) = 0;
  bool opened_before SITES_GUARDED_BY(mutex) = false;
  std::chrono::steady_clock::time_point busy_since SITES_GUARDED_BY(mutex);
  std::atomic<std::uint64_t> reconnects{0};
};

int SqliteRateStore::Impl::on_busy(void* self, int attempts) {
  auto* impl = static_cast<Impl*>(self);
  const auto now = std::chrono::steady_clock::now();
  if (attempts == 0) impl->busy_since = now;
  if (now - impl->busy_since >= impl->lock_wait) return 0;
  if (attempts < kYieldingAttempts) {
    std::this_thread::yield();
  } else {
    const int doublings = std::min(attempts - kYieldingAttempts, 5);
    std::this_thread::sleep_for(std::min(kFirstLockPoll * (1 << doublings), kMaxLockPoll));
  }
  return 1;
}

void SqliteRateStore::Impl::set_up_file(sql::Connection& connection) {
  sqlite3_busy_handler(connection.handle(), &Impl::on_busy, this);
  // Small pages for a file of a few short rows: every allowed check appends one page to the
  // WAL and checksums it. Applies only to a file that is still empty.
  connection.exec("PRAGMA page_size = 1024");
  {
    sql::Statement wal = connection.prepare("PRAGMA journal_mode = WAL");
    const std::string mode = wal.step() ? wal.column_text(0) : std::string();
    if (mode != "wal") {
      throw RateStoreUnavailable(where() + ": cannot switch to WAL mode (got \"" + mode +
                                 "\"); it must be on a local disk and writable");
    }
  }
  connection.exec("PRAGMA synchronous = NORMAL");
  sql::WriteTransaction transaction(connection);
  sql::Statement version_query = connection.prepare("PRAGMA user_version");
  const std::int64_t version = version_query.step() ? version_query.column_int64(0) : 0;
  version_query.reset();
  if (version > kLayoutVersion) {
    throw RateStoreUnavailable(where() + " was written by a newer version (layout " +
                               std::to_string(version) + "); it was left untouched");
  }
  if (version == 0) {
    connection.exec(kCreate);
    connection.exec("PRAGMA user_version = " + std::to_string(kLayoutVersion));
  }
  transaction.commit();
}

void SqliteRateStore::Impl::open() {
  auto fresh = std::make_unique<Handle>(path);
  set_up_file(fresh->connection);
  fresh->begin = fresh->connection.prepare("BEGIN IMMEDIATE");
  fresh->commit = fresh->connection.prepare("COMMIT");
  fresh->rollback = fresh->connection.prepare("ROLLBACK");
  fresh->select = fresh->connection.prepare(kSelect);
  fresh->upsert = fresh->connection.prepare(kUpsert);
  handle = std::move(fresh);
  owner = utils::fork_generation();
  if (opened_before) reconnects.fetch_add(1, std::memory_order_relaxed);
  opened_before = true;
}

void SqliteRateStore::Impl::drop_inherited() {
  handle->connection.skip_checkpoint_on_close();
  handle.reset();  // the statements first, then the connection
}

template <typename Body>
RateReply SqliteRateStore::Impl::run(Body&& body) {
  utils::MutexLock lock(mutex);
  try {
    if (handle && owner != utils::fork_generation()) drop_inherited();
    if (!handle) open();
    return body(*handle);
  } catch (const sql::Error& error) {
    if (handle && sqlite3_get_autocommit(handle->connection.handle()) == 0) {
      sql::StatementRun rollback(handle->rollback);
      try {
        rollback->step();
      } catch (const sql::Error&) {
        handle.reset();  // cannot tell the state of the connection: start over next time
      }
    }
    if (error.primary_code() == SQLITE_BUSY) {
      throw RateStoreUnavailable(where() + ": its write lock stayed taken for more than " +
                                 std::to_string(lock_wait.count()) + " ms");
    }
    // Anything else may have left the connection unusable: the next call opens a new one.
    handle.reset();
    throw RateStoreUnavailable(where() + ": " + error.what());
  }
}

RateReply SqliteRateStore::Impl::check(Handle& h, const RateRequest& request) {
  { sql::StatementRun(h.begin)->step(); }
  RateState stored;
  {
    sql::StatementRun select(h.select);
    select->bind(1, request.domain);
    if (select->step()) stored = {select->column_double(0), select->column_int64(1)};
  }
  const RateState start = merge_floor(request.limits, stored, request.floor);
  const RateDecision decision = decide(request.limits, start, request.now);
  // A refusal writes nothing but a merged floor.
  if (decision.allowed() || start != stored) {
    sql::StatementRun upsert(h.upsert);
    upsert->bind(1, request.domain);
    upsert->bind_double(2, decision.state.last_visit_time);
    upsert->bind(3, decision.state.count);
    upsert->step();
  }
  { sql::StatementRun(h.commit)->step(); }
  return {decision.refused_by, decision.state, request.now};
}

RateReply SqliteRateStore::Impl::peek(Handle& h, const RateRequest& request) {
  RateState stored;
  sql::StatementRun select(h.select);
  select->bind(1, request.domain);
  if (select->step()) stored = {select->column_double(0), select->column_int64(1)};
  return {decide(request.limits, stored, request.now).refused_by, stored, request.now};
}

SqliteRateStore::SqliteRateStore(fs::path file, int lock_wait_ms)
    : impl_(std::make_unique<Impl>(std::move(file), std::max(lock_wait_ms, kMinLockWaitMs))) {
  create_private_file(impl_->path, impl_->where());
  utils::MutexLock lock(impl_->mutex);
  try {
    impl_->open();
  } catch (const sql::Error& error) {
    throw RateStoreUnavailable(impl_->where() + ": " + error.what());
  }
}

// The handle is closed under the lock, so that a fork() meanwhile waits for it.
SqliteRateStore::~SqliteRateStore() {
  utils::MutexLock lock(impl_->mutex);
  if (impl_->handle && impl_->owner != utils::fork_generation()) impl_->drop_inherited();
  impl_->handle.reset();
}

RateReply SqliteRateStore::check(const RateRequest& request) {
  return impl_->run([&](Impl::Handle& h) { return impl_->check(h, request); });
}

RateReply SqliteRateStore::peek(const RateRequest& request) {
  return impl_->run([&](Impl::Handle& h) { return impl_->peek(h, request); });
}

RateStoreCounters SqliteRateStore::counters() const {
  return {impl_->reconnects.load(std::memory_order_relaxed), 0};
}

const fs::path& SqliteRateStore::path() const noexcept { return impl_->path; }

}  // namespace app::helper::sites
