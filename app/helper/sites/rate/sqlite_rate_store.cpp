#include "app/helper/sites/rate/sqlite_rate_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
#include "app/db/store_file_internal.h"
#include "app/helper/sites/rate/rate_history_codec_internal.h"
#include "app/utils/file_util.h"
#include "app/utils/held_across_fork.h"
#include "app/utils/mutex.h"
#include "app/utils/terminal_text.h"

namespace siteshelper::helper::sites {
namespace {

namespace fs = std::filesystem;
namespace sql = db::sqlite;

// user_version of the layout below. A file of a newer layout is refused, never rewritten.
// The history column came later within layout 1: a file without it gets it when opened, and
// processes that predate it go on reading and writing their two columns, which it leaves be.
// The table was first made WITHOUT ROWID; a file opened is rebuilt as a table with rowids
// once, in place and under the write lock: a row of up to ~950 bytes (a log of ~130 visits)
// then fits on one page of the table instead of spilling to overflow pages, and an allowed
// check writes that one page. The columns and statements are the same, so processes of
// earlier versions go on using the file.
constexpr std::int64_t kLayoutVersion = 1;
constexpr const char* kCreate =
    "CREATE TABLE rate_state (domain TEXT PRIMARY KEY NOT NULL, last_visit_time REAL NOT NULL, "
    "count INTEGER NOT NULL, history TEXT) STRICT";
constexpr const char* kAddHistory = "ALTER TABLE rate_state ADD COLUMN history TEXT";
constexpr const char* kHasHistory =
    "SELECT count(*) FROM pragma_table_info('rate_state') WHERE name = 'history'";
constexpr const char* kWithoutRowid =
    "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'rate_state' "
    "AND sql LIKE '%WITHOUT ROWID%'";
constexpr const char* kRebuildWithRowid =
    "CREATE TABLE rate_state_rebuilt (domain TEXT PRIMARY KEY NOT NULL, "
    "last_visit_time REAL NOT NULL, count INTEGER NOT NULL, history TEXT) STRICT; "
    "INSERT INTO rate_state_rebuilt (domain, last_visit_time, count, history) "
    "SELECT domain, last_visit_time, count, history FROM rate_state; "
    "DROP TABLE rate_state; ALTER TABLE rate_state_rebuilt RENAME TO rate_state";
constexpr const char* kSelect =
    "SELECT last_visit_time, count, history FROM rate_state WHERE domain = ?1";
constexpr const char* kUpsert =
    "INSERT INTO rate_state (domain, last_visit_time, count) VALUES (?1, ?2, ?3) "
    "ON CONFLICT (domain) DO UPDATE SET last_visit_time = excluded.last_visit_time, "
    "count = excluded.count";
constexpr const char* kUpsertHistory =
    "INSERT INTO rate_state (domain, last_visit_time, count, history) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT (domain) DO UPDATE SET last_visit_time = excluded.last_visit_time, "
    "count = excluded.count, history = excluded.history";
constexpr const char* kDelete = "DELETE FROM rate_state WHERE domain = ?1";

// A history too long for the row's page is padded to a multiple of this many bytes: a row that
// keeps its length from one check to the next is overwritten in place, and SQLite then writes
// only the pages whose bytes changed (the row's own and the overflow page that holds the
// newest visit) instead of every page of the log and the free list's.
constexpr std::size_t kHistoryPadBytes = 1024;

// How many sites' histories a handle keeps decoded beside their stored text (Handle::known).
constexpr std::size_t kKnownHistories = 4;

// While another process holds the write lock, a check first only yields the processor a few
// times, then polls with pauses growing to the longer one: a transaction here lasts
// microseconds, and SQLite's own busy handler sleeps whole milliseconds, leaving the lock idle.
constexpr int kYieldingAttempts = 8;
constexpr std::chrono::microseconds kFirstLockPoll{10};
constexpr std::chrono::microseconds kMaxLockPoll{200};

// A file that is not a rate store of this layout, or not one this user can trust. Refused when
// the store is built; an opening after that (after fork() or a failure) reports it as an outage.
class RefusedFile : public RateStoreUnavailable {
 public:
  using RateStoreUnavailable::RateStoreUnavailable;
};

// SQLite's failures that say nothing of what the file holds, only that it cannot be used now:
// a lock held beyond the wait, a full disk, no permission, an I/O error.
bool transient(const sql::Error& error) {
  switch (error.primary_code()) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_NOMEM:
    case SQLITE_PROTOCOL:
      return true;
    default:
      return false;
  }
}

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// Creates the file with mode 0600, and any missing directory above it with 0700, before
// SQLite sees it, so that neither takes the umask's mode; SQLite gives its -wal and -shm
// files the database file's mode. Then refuses what is not a regular file, or is one another
// user could have written, with the site store's rules.
void prepare_file(const fs::path& file, const std::string& where) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      throw RateStoreUnavailable(where + ": cannot inspect: " + errno_text(errno));
    }
    try {
      if (file.has_parent_path()) utils::make_private_directories(file.parent_path());
      utils::create_private_file(file);  // false: another process created it first
    } catch (const fs::filesystem_error& e) {
      throw RateStoreUnavailable(where + ": cannot create: " + e.code().message());
    }
    if (::stat(file.c_str(), &st) != 0) {
      throw RateStoreUnavailable(where + ": cannot inspect: " + errno_text(errno));
    }
  }
  if (!S_ISREG(st.st_mode)) throw RefusedFile(where + ": not a regular file");
  if (std::string why = db::why_untrusted("sqlite rate limit store", file, st); !why.empty()) {
    throw RefusedFile(why);
  }
}

}  // namespace

struct SqliteRateStore::Impl {
  // One open connection and its statements, prepared once for the connection's life.
  struct Handle {
    explicit Handle(const fs::path& file) : connection(file) {}
    sql::Connection connection;
    sql::Statement begin, commit, rollback, select, upsert, upsert_history, remove;
    // The histories of the sites this handle checked last, each with the stored text it
    // decodes to. A row that still holds that text, byte for byte (no other process wrote it
    // meanwhile), gives a copy of the history instead of a decoding: for a long log the
    // decoding costs several times the copy. Each entry always holds what its text decodes to,
    // whatever became of the transaction that wrote it, so a match answers as decoding would.
    struct KnownHistory {
      std::string domain;
      std::string text;  // empty: the entry is free
      RateHistory history;
      std::uint64_t used = 0;
    };
    std::array<KnownHistory, kKnownHistories> known;
    std::uint64_t known_uses = 0;

    KnownHistory* known_for(std::string_view domain, std::string_view text) {
      for (KnownHistory& k : known) {
        if (!k.text.empty() && k.text == text && k.domain == domain) {
          k.used = ++known_uses;
          return &k;
        }
      }
      return nullptr;
    }
    // `text` decodes to `history`.
    void remember(std::string_view domain, std::string text, const RateHistory& history) {
      KnownHistory* slot = &known[0];
      for (KnownHistory& k : known) {
        if (k.domain == domain) {
          slot = &k;
          break;
        }
        if (k.used < slot->used) slot = &k;
      }
      slot->domain = domain;
      slot->text = std::move(text);
      slot->history = history;
      slot->used = ++known_uses;
    }
    void forget(std::string_view domain) {
      for (KnownHistory& k : known) {
        if (k.domain == domain) k.text.clear();
      }
    }
  };

  Impl(fs::path file, int wait_ms) : path(std::move(file)), lock_wait(wait_ms) {}

  std::string where() const {
    return "sqlite rate limit store " + utils::quoted_text(path.string());
  }
  // Opens the handle; throws RefusedFile, or RateStoreUnavailable for an outage.
  void open() SITES_REQUIRES(mutex);
  // In a child after fork(), the handle its parent opened: closed, but without the checkpoint
  // that would delete the parent's write-ahead log. Until it is, every connection this process
  // opens to the file shares SQLite's record of the parent's locks and takes none of its own.
  // fork() waited for the call on it to end, so it is idle.
  void drop_inherited() SITES_REQUIRES(mutex);
  void set_up_file(sql::Connection& connection) SITES_REQUIRES(mutex);
  // The file's layout version; refuses a newer one, and another program's database.
  std::int64_t layout_of(sql::Connection& connection) const;
  // SQLite calls it inside a step that run() makes holding the mutex; the analysis cannot
  // follow a call through SQLite.
  static int on_busy(void* self, int attempts) SITES_NO_THREAD_SAFETY_ANALYSIS;
  template <typename Body>
  RateReply run(Body&& body);
  RateReply check(Handle& h, const RateRequest& request);
  RateReply peek(Handle& h, const RateRequest& request);
  PenaltyResult penalize(Handle& h, const PenaltyRequest& request);
  void reset(Handle& h, std::string_view domain);
  // The row of `domain`: state and history (empty when the row has none).
  // `text`, when given, receives the history as stored, and `known` the entry of h.known it
  // was copied from (null when it was decoded).
  std::pair<RateState, RateHistory> read_row(Handle& h, std::string_view domain,
                                             std::string* text = nullptr,
                                             Handle::KnownHistory** known = nullptr) const;
  // `text`, when given, is the history already in its stored form; it is left as written.
  void write_row(Handle& h, std::string_view domain, const RateState& state,
                 const RateHistory& history, std::string* text = nullptr) const;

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
  // Why the store could not be opened when it was built, and when; the first call within
  // lock_wait of it reports it without waiting again.
  struct Outage {
    std::string why;
    std::chrono::steady_clock::time_point at;
  };
  std::optional<Outage> startup_outage SITES_GUARDED_BY(mutex);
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

std::int64_t SqliteRateStore::Impl::layout_of(sql::Connection& connection) const {
  sql::Statement version_query = connection.prepare("PRAGMA user_version");
  const std::int64_t version = version_query.step() ? version_query.column_int64(0) : 0;
  if (version > kLayoutVersion) {
    throw RefusedFile(where() + " was written by a newer version (layout " +
                      std::to_string(version) + "); it was left untouched");
  }
  if (version == 0) {
    sql::Statement tables = connection.prepare("SELECT count(*) FROM sqlite_schema");
    if (tables.step() && tables.column_int64(0) != 0) {
      throw RefusedFile(where() +
                        " is an SQLite database of some other program (it has tables but no "
                        "layout version); it was left untouched");
    }
  }
  return version;
}

void SqliteRateStore::Impl::set_up_file(sql::Connection& connection) {
  sqlite3_busy_handler(connection.handle(), &Impl::on_busy, this);
  // Read before anything is written, so that a file that is not a rate store is left as it
  // was; a file already set up then needs no write lock, so that another process's
  // transaction does not hold up an opening.
  const bool set_up = layout_of(connection) == kLayoutVersion;
  // Small pages for a file of a few short rows: every allowed check appends one page to the
  // WAL and checksums it. Applies only to a file that is still empty.
  if (!set_up) connection.exec("PRAGMA page_size = 1024");
  {
    sql::Statement wal = connection.prepare("PRAGMA journal_mode = WAL");
    const std::string mode = wal.step() ? wal.column_text(0) : std::string();
    if (mode != "wal") {
      throw RateStoreUnavailable(where() + ": cannot switch to WAL mode (got \"" + mode +
                                 "\"); it must be on a local disk and writable");
    }
  }
  connection.exec("PRAGMA synchronous = NORMAL");
  auto holds = [&](const char* query_text) {
    sql::Statement query = connection.prepare(query_text);
    return query.step() && query.column_int64(0) != 0;
  };
  if (set_up && holds(kHasHistory) && !holds(kWithoutRowid)) return;
  // Again under the write lock, so that processes opening a new file at once set it up once.
  sql::WriteTransaction transaction(connection);
  if (layout_of(connection) == 0) {
    connection.exec(kCreate);
    connection.exec("PRAGMA user_version = " + std::to_string(kLayoutVersion));
  } else {
    if (!holds(kHasHistory)) connection.exec(kAddHistory);
    if (holds(kWithoutRowid)) connection.exec(kRebuildWithRowid);
  }
  transaction.commit();
}

void SqliteRateStore::Impl::open() {
  prepare_file(path, where());
  std::unique_ptr<Handle> fresh;
  try {
    fresh = std::make_unique<Handle>(path);
    set_up_file(fresh->connection);
    fresh->begin = fresh->connection.prepare("BEGIN IMMEDIATE");
    fresh->commit = fresh->connection.prepare("COMMIT");
    fresh->rollback = fresh->connection.prepare("ROLLBACK");
    fresh->select = fresh->connection.prepare(kSelect);
    fresh->upsert = fresh->connection.prepare(kUpsert);
    fresh->upsert_history = fresh->connection.prepare(kUpsertHistory);
    fresh->remove = fresh->connection.prepare(kDelete);
  } catch (const sql::Error& error) {
    if (transient(error)) throw RateStoreUnavailable(where() + ": " + error.what());
    throw RefusedFile(where() + ": " + error.what());
  }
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
    if (startup_outage) {
      const Outage outage = *std::exchange(startup_outage, std::nullopt);
      if (std::chrono::steady_clock::now() - outage.at < lock_wait) {
        throw RateStoreUnavailable(outage.why);
      }
    }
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

std::pair<RateState, RateHistory> SqliteRateStore::Impl::read_row(
    Handle& h, std::string_view domain, std::string* text, Handle::KnownHistory** known) const {
  std::pair<RateState, RateHistory> row;
  sql::StatementRun select(h.select);
  select->bind(1, domain);
  if (!select->step()) return row;
  row.first = {select->column_double(0), select->column_int64(1)};
  if (!select->is_null(2)) {
    try {
      std::string stored = select->column_text(2);
      Handle::KnownHistory* found = h.known_for(domain, stored);
      if (found != nullptr) {
        // With room for the visit a check adds: growing the log would move every visit.
        row.second.pause = found->history.pause;
        row.second.visits.reserve(found->history.visits.size() + 1);
        row.second.visits.assign(found->history.visits.begin(), found->history.visits.end());
      } else {
        row.second = decode_history(stored);
      }
      if (known != nullptr) *known = found;
      if (text != nullptr) *text = std::move(stored);
    } catch (const InvalidArgument& e) {
      throw RateStoreUnavailable(where() + ": the row of " + utils::quoted_text(domain) + ": " +
                                 e.what());
    }
  }
  return row;
}

void SqliteRateStore::Impl::write_row(Handle& h, std::string_view domain, const RateState& state,
                                      const RateHistory& history, std::string* text) const {
  sql::StatementRun upsert(h.upsert_history);
  upsert->bind(1, domain);
  upsert->bind_double(2, state.last_visit_time);
  upsert->bind(3, state.count);
  if (history.empty()) {
    upsert->bind_null(4);
  } else if (text != nullptr) {
    pad_history(*text, kHistoryPadBytes);
    upsert->bind(4, *text);
  } else {
    std::string encoded = encode_history(history);
    pad_history(encoded, kHistoryPadBytes);
    upsert->bind(4, encoded);
  }
  upsert->step();
}

RateReply SqliteRateStore::Impl::check(Handle& h, const RateRequest& request) {
  { sql::StatementRun(h.begin)->step(); }
  // Read with the write lock held: a reading taken before waiting for it may be older than
  // the visit another process recorded meanwhile, and would step the stored last visit back.
  const double now = request.read_now != nullptr ? (*request.read_now)() : request.now;
  std::string stored_text;
  Handle::KnownHistory* known = nullptr;
  auto [stored, stored_history] = read_row(h, request.domain, &stored_text, &known);
  const RateState start = merge_floor(request.limits, stored, request.floor);
  const bool extended = request.limits.has_windows() || request.visit.cost != 1 ||
                        !stored_history.empty() ||
                        (request.floor_history != nullptr && !request.floor_history->empty());
  RateReply reply;
  if (!extended) {
    const RateDecision decision = decide(request.limits, start, now);
    // A refusal writes nothing but a merged floor.
    if (decision.allowed() || start != stored) {
      sql::StatementRun upsert(h.upsert);
      upsert->bind(1, request.domain);
      upsert->bind_double(2, decision.state.last_visit_time);
      upsert->bind(3, decision.state.count);
      upsert->step();
    }
    reply.refused_by = decision.refused_by;
    reply.state = decision.state;
    reply.now = now;
  } else {
    // The stored log itself unless a floor is merged into it: a long one is not copied.
    const bool with_floor = request.floor_history != nullptr && !request.floor_history->empty();
    RateHistory history;
    bool merged = false;
    if (with_floor) {
      history = merge_history(stored_history, request.floor_history);
      merged = history != stored_history;
    } else {
      history = std::move(stored_history);
    }
    const std::size_t logged_before = history.visits.size();
    const double newest_before = logged_before != 0 ? history.visits.back().time : 0;
    const VisitDecision d = decide_visit(request.limits, start, history, now, request.visit);
    // The common check of a long log only adds its visit after the others: the stored form
    // gets it appended, and is not encoded again.
    const bool appended = d.allowed() && !merged && history.visits.size() == logged_before + 1 &&
                          (logged_before == 0 || now >= newest_before);
    const LoggedVisit* newest = logged_before != 0 ? &history.visits[logged_before - 1] : nullptr;
    if (appended && append_visit(stored_text, newest, history.visits.back())) {
      write_row(h, request.domain, d.state, history, &stored_text);
      // The appended text decodes to the history with its new visit (append_visit()).
      if (known != nullptr) {
        known->history.visits.push_back(history.visits.back());
        known->text = std::move(stored_text);
      } else {
        h.remember(request.domain, std::move(stored_text), history);
      }
    } else if (d.allowed() || start != stored || merged) {
      write_row(h, request.domain, d.state, history);
      h.forget(request.domain);
    } else if (known == nullptr && !stored_text.empty()) {
      // Nothing written: the row keeps the text that decoded to this history.
      h.remember(request.domain, std::move(stored_text), history);
    }
    reply = reply_of(d, now, std::move(history));
  }
  { sql::StatementRun(h.commit)->step(); }
  return reply;
}

RateReply SqliteRateStore::Impl::peek(Handle& h, const RateRequest& request) {
  auto [stored, history] = read_row(h, request.domain);
  RateHistory scratch = history;
  VisitDecision d = decide_visit(request.limits, stored, scratch, request.now, request.visit);
  d.state = stored;
  return reply_of(d, request.now, std::move(history));
}

PenaltyResult SqliteRateStore::Impl::penalize(Handle& h, const PenaltyRequest& request) {
  { sql::StatementRun(h.begin)->step(); }
  const double now = request.read_now != nullptr ? (*request.read_now)() : request.now;
  auto [stored, history] = read_row(h, request.domain);
  const RateHistory before = history;
  PenaltyResult result =
      apply_penalty(history, now, request.until, request.reason, request.escalation);
  if (history != before) write_row(h, request.domain, stored, history);
  { sql::StatementRun(h.commit)->step(); }
  return result;
}

void SqliteRateStore::Impl::reset(Handle& h, std::string_view domain) {
  sql::StatementRun remove(h.remove);
  remove->bind(1, domain);
  remove->step();
}

SqliteRateStore::SqliteRateStore(fs::path file, int lock_wait_ms)
    : impl_(std::make_unique<Impl>(std::move(file), std::max(lock_wait_ms, kMinLockWaitMs))) {
  utils::MutexLock lock(impl_->mutex);
  try {
    impl_->open();
  } catch (const RefusedFile&) {
    throw;
  } catch (const RateStoreUnavailable& e) {
    // An outage, not a fault of the file: the store is built, as with a Redis server that is
    // down, and its calls report it (the first at once) until an opening succeeds.
    impl_->startup_outage = Impl::Outage{e.what(), std::chrono::steady_clock::now()};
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

PenaltyResult SqliteRateStore::penalize(const PenaltyRequest& request) {
  PenaltyResult result;
  impl_->run([&](Impl::Handle& h) {
    result = impl_->penalize(h, request);
    return RateReply{};
  });
  return result;
}

void SqliteRateStore::reset(std::string_view domain) {
  impl_->run([&](Impl::Handle& h) {
    impl_->reset(h, domain);
    return RateReply{};
  });
}

RateStoreCounters SqliteRateStore::counters() const {
  return {impl_->reconnects.load(std::memory_order_relaxed), 0};
}

const fs::path& SqliteRateStore::path() const noexcept { return impl_->path; }

}  // namespace siteshelper::helper::sites
