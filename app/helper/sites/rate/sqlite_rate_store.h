// A state store in an SQLite file, shared by the processes of one machine.
//
// The file holds one row per domain (last visit time, count, and the pause and windows' log as
// text, NULL for a site with neither) and nothing else: it is not the
// site store's user.db, whose cached listings every visit would invalidate. It is created with
// mode 0600 and runs in WAL mode with synchronous=NORMAL: a crash of the machine may lose the
// last visits, a crash of a process loses nothing it committed.
//
// Each check is one BEGIN IMMEDIATE transaction: read the clock (the request's read_now) and
// the row, decide(), write the row only when the visit is allowed, commit. IMMEDIATE takes the
// write lock before the reads, so checks of all processes are serialised in the order of their
// clock readings and none fails halfway on a lock upgrade. Status reads take no lock. A process
// killed while it holds the lock leaves nothing behind: the kernel drops its locks and SQLite
// ignores the transaction it did not commit.
//
// Local disks only: WAL needs memory shared between the processes, which network file
// systems (NFS, SMB) do not give. For several machines use the Redis store.
//
// fork() waits for a call in progress on the store to end (utils::HeldAcrossFork), so a child
// inherits an idle handle. The first call in the child closes it, without the checkpoint that
// could delete its parent's write-ahead log, and opens one of its own, whose locks on the file
// are the child's own (a handle left open would keep SQLite believing the parent's locks are
// this process's, and the child would take none). Nothing else in the process may open and
// close the file (POSIX locks belong to the process: closing any descriptor of it drops
// SQLite's).
//
// Thread-safe: calls of one store share one connection and run one at a time.
#ifndef SITESHELPER_HELPER_SITES_RATE_SQLITE_RATE_STORE_H_
#define SITESHELPER_HELPER_SITES_RATE_SQLITE_RATE_STORE_H_

#include <filesystem>
#include <memory>
#include <string_view>

#include "app/helper/sites/rate/rate_store.h"

namespace siteshelper::helper::sites {

class SqliteRateStore final : public RateStateStore {
 public:
  // A check waits this long at least for another process's write lock.
  static constexpr int kMinLockWaitMs = 1000;

  // Opens `file`, creating it (mode 0600) and its directory (0700) when absent. A check waits
  // for the write lock up to lock_wait_ms (at least kMinLockWaitMs: a busy file is
  // contention, not an outage) and then throws RateStoreUnavailable. Throws
  // RateStoreUnavailable when the file is not one of this store's (not a regular file, not
  // SQLite, another program's database, a newer layout) or is one that another user owns or
  // may write (the site store's rules); such a file is left as it is. A file that cannot be
  // created or opened now (locked beyond the wait, a full disk, no permission) is an outage,
  // not a failure to build: the calls throw RateStoreUnavailable, the first at once, until an
  // opening succeeds.
  explicit SqliteRateStore(std::filesystem::path file, int lock_wait_ms = kMinLockWaitMs);
  ~SqliteRateStore() override;
  SqliteRateStore(const SqliteRateStore&) = delete;
  SqliteRateStore& operator=(const SqliteRateStore&) = delete;

  RateReply check(const RateRequest& request) override;
  RateReply peek(const RateRequest& request) override;
  PenaltyResult penalize(const PenaltyRequest& request) override;
  void reset(std::string_view domain) override;
  std::string_view backend() const noexcept override { return "sqlite"; }
  bool shared() const noexcept override { return true; }
  RateStoreCounters counters() const override;

  const std::filesystem::path& path() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace siteshelper::helper::sites

#endif  // SITESHELPER_HELPER_SITES_RATE_SQLITE_RATE_STORE_H_
