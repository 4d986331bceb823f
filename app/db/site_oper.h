// The host's site store: the user's site records in an SQLite file.
//
// The file is created on first use with mode 0600 (it holds cookies and tokens), in
// directories made with mode 0700, and runs in WAL mode with a busy timeout, so several
// processes can read and write it at once. An existing file is refused unless it is owned by
// the user and writable by nobody else (another user could have swapped in a file of their
// own and read the cookies written to it); an empty file only when it is private too. A
// store that the user may not write (a read-only file, directory or file system) is opened
// for reading: listings work, writes throw SiteStoreError saying why. Its
// schema is versioned with PRAGMA user_version and upgraded when opened; a file written by a
// newer schema, or one that is not an SQLite database, is refused and left untouched.
//
// Listings answer with the file's contents at the time of the call. The last listing is kept
// and given again while nothing has changed: no other connection, of this process or another,
// has committed to the file (PRAGMA data_version), and this object has not written to it.
//
// Thread-safety: all methods may be called concurrently on one object. The object holds one
// connection and serialises calls on it with a mutex. fork() waits for a call in progress to
// end; the first call in a child closes the connection it inherited, without the checkpoint
// that could delete the parent's write-ahead log, and opens the child's own.
#ifndef SITESHELPER_DB_SITE_OPER_H_
#define SITESHELPER_DB_SITE_OPER_H_

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/db/models/site.h"
#include "app/db/site_store.h"
#include "app/utils/error.h"
#include "app/utils/export.h"

namespace siteshelper::db {

// The store cannot be opened or used, or a record is invalid (text that is not UTF-8 is
// refused when written, and a stored value of the wrong type when read, naming the row id
// and the column). Messages name the file and,
// where one is involved, the domain or id; never a cookie, key or token.
class SITESHELPER_EXPORT SiteStoreError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// A record would share its domain with another record.
class SITESHELPER_EXPORT DuplicateDomain : public SiteStoreError {
 public:
  DuplicateDomain(const std::string& message, std::string domain)
      : SiteStoreError(message), domain_(std::move(domain)) {}
  const std::string& domain() const noexcept { return domain_; }

 private:
  std::string domain_;
};

// `domain` in the form records are stored under: the host name StringUtils::get_url_domain
// makes of it ("Example.org." and "https://example.org/x" are "example.org"). Throws
// SiteStoreError, quoting `domain`, when it names no host.
SITESHELPER_EXPORT std::string normalised_domain(std::string_view domain);

class SITESHELPER_EXPORT SiteOper : public SiteStore {
 public:
  // Opens (creating when absent) settings()->CONFIG_DIR / "user.db".
  SiteOper();
  // Opens (creating when absent) the given file; its parent directories are created too.
  explicit SiteOper(std::filesystem::path db_file);
  ~SiteOper() override;
  SiteOper(const SiteOper&) = delete;
  SiteOper& operator=(const SiteOper&) = delete;

  const std::filesystem::path& path() const noexcept;

  // The active records, by priority, then id.
  std::vector<Site> list_active() const override;
  // The kept listing itself while nothing changed (see list_active()); no copy.
  std::shared_ptr<const std::vector<Site>> shared_active() const override;
  // All records, by priority, then id.
  std::vector<Site> list() const;
  // The record whose domain equals `domain` byte for byte (no case folding, no URL parsing).
  std::optional<Site> get_by_domain(std::string_view domain) const override;
  // The record of `domain` as stored, else normalised as by add(): how a domain someone
  // typed (in another case, or as an address) is looked up.
  std::optional<Site> find(std::string_view domain) const;

  // Stores a new record and returns it as stored: with its id and timestamps, and its domain
  // normalised by StringUtils::get_url_domain. The given id and timestamps are ignored.
  // Throws DuplicateDomain when another record has the domain, SiteStoreError when the domain
  // does not normalise to a host name.
  Site add(const Site& site);
  // Replaces every field of the record with id `site.id`, except created_at, and returns it
  // as stored. Throws like add(), and SiteStoreError when no record has that id. Every field
  // is written: to change some fields of a record that others may change too, use modify().
  Site update(const Site& site);
  // Reads the record of `domain` (as stored, else normalised as by add()), lets `change`
  // edit it and writes it back, all in one write transaction, so that concurrent changes of
  // other fields all survive. Returns the record as stored, or no value when there is none
  // (`change` is then not called). A domain that `change` leaves alone is kept as stored,
  // even when not in normal form. `change` must not call this object. Throws like update().
  std::optional<Site> modify(std::string_view domain, const std::function<void(Site&)>& change);
  // Removes the record of `domain`: as stored, else normalised as by add(). False when there
  // was none.
  bool remove(std::string_view domain);

 private:
  struct SITESHELPER_HIDDEN Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace siteshelper::db

#endif  // SITESHELPER_DB_SITE_OPER_H_
