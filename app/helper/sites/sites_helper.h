// The sites helper: the catalogue of indexer definitions, merged with the user's site
// records, and one access-rate limiter per active site.
//
// A host gets the process's one helper with SitesHelper::instance(). Construction reads
// the site definition file INNER_CONFIG_PATH/sites/user.sites.bin once (a Fernet token
// whose plaintext is a pickled dict of definitions), checks it whole, files every
// definition under the domain of its "domain" entry, and builds a limiter for every active
// site record. A definition's value is built when it is first handed out. Later
// changes to the file or to the site records are not seen by an existing helper, until the
// host calls reload() (catalogue_condition() says what it serves).
//
//   auto& sites = siteshelper::helper::sites::SitesHelper::instance();
//   for (const auto& indexer : sites.get_indexers()) { ... }
//   if (auto [refused, message] = sites.check("example.org"); !refused) { visit(); }
//
// Where the limiters keep their state is the settings' choice (RATE_LIMIT_BACKEND): by default
// each limiter in this process, as the limits were always kept; or a shared state store
// (rate_store.h) that several processes or machines see, with RATE_LIMIT_ON_ERROR deciding
// what a check answers while that store is unreachable (see RateStoreCondition).
//
// Collaborators (settings, clock, site store, state store, decrypt) come from
// SitesHelperOptions; the no-argument construction takes the options given to
// set_instance_options(), which default to the process's own.
//
// Thread-safety: every operation may be called from any thread. Checks of one domain run
// one at a time; checks of different domains run in parallel. Merges write into the held
// definitions, which are the objects handed out, so they are serialised by one lock: a
// caller that reads a returned definition while other threads may call get_indexers() or
// get_indexer() must hold definitions_lock() while it reads. A child after fork() may use the
// helper it inherited, whatever other threads were doing at the fork (app/utils/mutex.h);
// definitions a merge was changing then are built afresh in the child.
#ifndef SITESHELPER_HELPER_SITES_SITES_HELPER_H_
#define SITESHELPER_HELPER_SITES_SITES_HELPER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/config.h"
#include "app/helper/sites/catalogue_condition.h"
#include "app/helper/sites/domain_map.h"
#include "app/helper/sites/rate/rate_rules.h"
#include "app/helper/sites/rate/rate_store.h"
#include "app/helper/sites/rate/rate_store_condition.h"
#include "app/helper/sites/site_catalogue.h"
#include "app/helper/sites/site_rate_limiter.h"
#include "app/helper/sites/status.h"
#include "app/utils/export.h"
#include "app/utils/mutex.h"
#include "app/utils/value/value.h"

namespace siteshelper::db {
struct Site;
class SiteStore;
}  // namespace siteshelper::db

namespace siteshelper::helper::sites {

// Wall-clock seconds since the Unix epoch, as the limiters read them.
using Clock = SiteRateLimiter::Clock;
// Opens the site definition file's content `data` with `key`; returns the plaintext, empty
// for nothing to load. Throws to end construction.
using Decrypt = std::function<std::string(std::string_view data, std::string_view key)>;

class SiteLimiters;

// What a helper is built from. Every member left empty takes the process's own.
struct SitesHelperOptions {
  // Empty: core::settings() at construction.
  std::shared_ptr<const core::Settings> settings;
  // Wall-clock epoch seconds as the limiters read them. Empty: the system wall clock.
  Clock clock;
  // Empty: the SQLite SiteOper on the settings' CONFIG_DIR/user.db.
  std::shared_ptr<db::SiteStore> site_store;
  // Where the limiters' state lives. Empty: as the settings' RATE_LIMIT_BACKEND says; with
  // "memory" each limiter keeps its own state in this process, as it always has.
  std::shared_ptr<RateStateStore> state_store;
  // Empty: the settings' RATE_LIMIT_ON_ERROR and RATE_LIMIT_CLOCK.
  std::optional<core::RateLimitOnError> on_error;
  std::optional<core::RateLimitClock> clock_mode;
  // Empty: core::decrypt.
  Decrypt decrypt;
  // For a binding that builds the definitions as objects of its own straight from the file
  // (SiteCatalogue::stretch()): the catalogue then never loads the file whole, and builds
  // nothing but what the helper's own get_indexer() and get_indexers() hand out.
  bool definitions_built_by_host = false;
};

class SITESHELPER_EXPORT SitesHelper {
 public:
  // The process's helper, built on first use. A construction that throws leaves no helper
  // and is attempted again by the next call.
  static SitesHelper& instance();

  // The options every later no-argument construction uses (the process's helper included).
  // Throws LogicError (a std::logic_error) once instance() has built the helper: they would
  // not apply.
  static void set_instance_options(SitesHelperOptions options);

  // Builds a helper from the options of set_instance_options() (by default the current
  // settings). Throws whatever fails: the settings (core::ConfigError), the site store
  // (db::SiteStoreError), the site definition file (std::filesystem::filesystem_error, as
  // utils::FileReadError when it cannot be read), decrypt (core::InvalidToken,
  // KeyConfigError), the stream (utils::pickle::PickleError), a top level that is not a dict
  // or a definition that is not a mapping (utils::TypeError), a state store that cannot be
  // set up (core::ConfigError; RateStoreUnavailable for a SQLite file that is not a rate
  // store or that others could have written). A store that is only unreachable or locked now
  // does not fail construction: RATE_LIMIT_ON_ERROR answers. The table in app/utils/error.h
  // lists them all.
  SitesHelper();
  explicit SitesHelper(SitesHelperOptions options);
  // As SitesHelper(), with the clock the limiters read (wall-clock seconds); for tests and
  // tools.
  explicit SitesHelper(Clock clock);
  ~SitesHelper();

  SitesHelper(const SitesHelper&) = delete;
  SitesHelper& operator=(const SitesHelper&) = delete;

  // The held definitions of the active site records, in the store's order, each merged
  // with its record. A domain with no definition, or an empty one, is passed over.
  std::vector<Indexer> get_indexers();
  // The held definition of `domain` (matched exactly), merged with its site record when
  // there is one; nullptr when no definition is held.
  Indexer get_indexer(std::string_view domain);
  // Asks the domain's limiter whether a visit may proceed now; an allowed check records the
  // visit. A domain without a limiter (or no domain) gets {true, ""}.
  // With a shared state store that cannot be reached, the answer follows RATE_LIMIT_ON_ERROR:
  // this process's own limiter (local), {false, ""} (open), {true, ""} (closed), or
  // RateStoreUnavailable thrown (raise).
  Status check(std::optional<std::string_view> domain);
  // What check(domain) would answer now, and when a check is next allowed, without recording
  // a visit; none for a domain without a limiter. Advisory: another visit may come first.
  // A store that cannot answer is handled as by check() (RateStoreUnavailable under raise).
  std::optional<RateStatus> status(std::optional<std::string_view> domain);
  // check(domain) and the status just after it, from one atomic call to the store; none for
  // a domain without a limiter (whose check answers {true, ""}). Throws as check() does.
  std::optional<RateCheckResult> check_with_status(std::optional<std::string_view> domain);
  // The same for a visit of `kind` costing `cost` (check(domain) is {"search", 1}): allowed
  // only when the whole cost fits every rule, and then recorded as `cost` visits. Throws
  // InvalidArgument for a kind or cost that validate_visit() refuses.
  Status check(std::optional<std::string_view> domain, std::string_view kind,
               std::int64_t cost = 1);
  std::optional<RateStatus> status(std::optional<std::string_view> domain, std::string_view kind,
                                   std::int64_t cost = 1);
  std::optional<RateCheckResult> check_with_status(std::optional<std::string_view> domain,
                                                   std::string_view kind, std::int64_t cost = 1);
  // The site asked to be left alone until `until` (wall-clock epoch seconds): every check of
  // the domain, in every process that shares the store, refuses until then. A pause in force
  // is extended, never shortened; a report while one is in force does not escalate it. None
  // for a domain without a limiter. A store that cannot answer: the pause is kept by this
  // process's limiter and reaches the store with its next check (RateStoreUnavailable under
  // "raise").
  std::optional<PenaltyResult> penalize(std::string_view domain, double until,
                                        std::string_view reason = {});
  // The same from a Retry-After value (delta-seconds or an HTTP-date); 0, negative, past or
  // unreadable asks for no pause, which the result says (why_none).
  std::optional<PenaltyResult> penalize_retry_after(std::string_view domain,
                                                    std::string_view retry_after,
                                                    std::string_view reason = {});
  // Forgets the domain's pause, counts and last visit; false for a domain without a limiter.
  // Throws RateStoreUnavailable when the store cannot be reached.
  bool reset(std::string_view domain);
  // The state store's health and counters.
  RateStoreCondition rate_store_condition() const;

  // Reads the site definition file again, whole, and checks all of it as construction does
  // (the signature too, when a public key is configured); only then does the new catalogue
  // replace the one served, in one step, and the limiters follow the active site records
  // (a site added gets a limiter, one no longer active loses it, changed limits apply from
  // the next check, an unchanged domain's limiter keeps its state). Returns true when it
  // did. On any failure (the file missing, unreadable, replaced while it was read, not
  // opening with the key, a damaged stream or definition, the site store) it returns false,
  // keeps serving what it had and notes the error in catalogue_condition(). Definitions
  // already handed out stay valid; one whose content did not change stays the held object
  // (with what merges wrote into it), a changed one is a new object. One reload runs at a
  // time; gets and checks on other threads go on meanwhile, each seeing the old catalogue
  // or the new one whole.
  bool reload();
  // The file the served catalogue came from, when, what it holds, and the last failed
  // reload.
  CatalogueCondition catalogue_condition() const;
  // What CATALOGUE_RELOAD=N asks of get_indexers() and get_indexer(), for bindings that hand
  // definitions out themselves: at most every N seconds, a look whether the file at the
  // path is another than the one served (device, inode, size, modification time), and a
  // reload() when it is. Nothing with CATALOGUE_RELOAD=off.
  void reload_if_replaced();

  // Hold this while reading a returned definition if other threads may be merging. One
  // lock for every catalogue a reload puts in place.
  std::unique_lock<std::mutex> definitions_lock() const;

  // The held definitions (site_catalogue.h), each built when it is first handed out (here,
  // or by get_indexer() and get_indexers()) and the same object from then on. For bindings
  // that hand the definitions out as objects of their own. The reference is to the
  // catalogue served now: after a reload() it is the previous one, valid only while this
  // helper lives and no further reload() replaces it; shared_definitions() keeps one alive.
  using Definitions = SiteCatalogue;
  const Definitions& definitions() const noexcept;
  std::shared_ptr<const Definitions> shared_definitions() const;

 private:
  struct Loaded;
  // The site definition file read, opened and checked whole, as construction and reload()
  // read it; `previous`, the catalogue it replaces, when reloading. Throws what fails.
  Loaded load_catalogue(const core::Settings& settings, const SiteCatalogue* previous) const;
  // Puts a loaded catalogue in place, in one step under catalogue_mutex_.
  void install(Loaded loaded);
  std::shared_ptr<SiteCatalogue> current() const;
  void mend_catalogue_after_fork() const SITES_REQUIRES(catalogue_mutex_);

  static const std::string& site_definition_key(const core::Settings& settings);

  // The site definition key: one value for the whole class, read from the settings the first
  // time a site definition file is opened.
  static utils::Mutex key_mutex_;
  static std::string key_ SITES_GUARDED_BY(key_mutex_);

  std::shared_ptr<const core::Settings> settings_;
  Decrypt decrypt_;              // empty: core::decrypt
  bool keep_stretches_ = false;  // SitesHelperOptions::definitions_built_by_host
  // The file's definitions and the lock of the merges into them; never null (empty when
  // there is no file or it is empty). Replaced by reload(): a reader takes a counted copy.
  // While `swapping`, `incoming` holds what catalogue_ is being set to, so that a child
  // forked then can finish the step.
  mutable utils::Mutex catalogue_mutex_;
  mutable std::shared_ptr<SiteCatalogue> catalogue_ SITES_GUARDED_BY(catalogue_mutex_) =
      std::make_shared<SiteCatalogue>();
  mutable std::shared_ptr<SiteCatalogue> incoming_ SITES_GUARDED_BY(catalogue_mutex_);
  mutable bool swapping_ SITES_GUARDED_BY(catalogue_mutex_) = false;
  mutable CatalogueCondition condition_ SITES_GUARDED_BY(catalogue_mutex_);
  utils::Mutex reload_mutex_;  // one reload at a time
  // CATALOGUE_RELOAD in steady-clock nanoseconds (0: off), and when the next look is due.
  std::int64_t reload_every_ns_ = 0;
  std::atomic<std::int64_t> next_look_ns_{0};
  std::shared_ptr<db::SiteStore> siteoper_;
  // The limiters, their state store, its guard and the failure policy.
  std::unique_ptr<SiteLimiters> limiters_;
};

}  // namespace siteshelper::helper::sites

#endif  // SITESHELPER_HELPER_SITES_SITES_HELPER_H_
