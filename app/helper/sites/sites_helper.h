// The sites helper: the catalogue of indexer definitions, merged with the user's site
// records, and one access-rate limiter per active site.
//
// A host gets the process's one helper with SitesHelper::instance(). Construction reads
// the site definition file INNER_CONFIG_PATH/sites/user.sites.bin once (a Fernet token
// whose plaintext is a pickled dict of definitions), files every definition under the
// domain of its "domain" entry, and builds a limiter for every active site record. Later
// changes to the file or to the site records are not seen by an existing helper.
//
//   auto& sites = app::helper::sites::SitesHelper::instance();
//   for (const auto& indexer : sites.get_indexers()) { ... }
//   if (auto [refused, message] = sites.check("example.org"); !refused) { visit(); }
//
// Thread-safety: every operation may be called from any thread. Checks of one domain run
// one at a time; checks of different domains run in parallel. Merges write into the held
// definitions, which are the objects handed out, so they are serialised by one lock: a
// caller that reads a returned definition while other threads may call get_indexers() or
// get_indexer() must hold definitions_lock() while it reads.
#ifndef APP_HELPER_SITES_SITES_HELPER_H_
#define APP_HELPER_SITES_SITES_HELPER_H_

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/helper/sites/domain_map.h"
#include "app/helper/sites/site_rate_limiter.h"
#include "app/helper/sites/status.h"
#include "app/utils/value/value.h"

namespace app::db {
struct Site;
class SiteOper;
}  // namespace app::db

namespace app::helper::sites {

// An indexer definition: the held mapping itself, shared with the helper.
using Indexer = std::shared_ptr<utils::Dict>;
// Wall-clock seconds since the Unix epoch, as the limiters read them.
using Clock = SiteRateLimiter::Clock;

class SitesHelper {
 public:
  // The process's helper, built on first use. A construction that throws leaves no helper
  // and is attempted again by the next call.
  static SitesHelper& instance();

  // Builds a helper from the current settings. Throws whatever fails: the site store, the
  // file read, decrypt (app::core::InvalidToken, KeyConfigError), the stream
  // (utils::pickle::PickleError), a top level that is not a dict or a definition that is
  // not a mapping (utils::TypeError).
  SitesHelper();
  // As above, with the clock the limiters read (wall-clock seconds); for tests and tools.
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
  Status check(std::optional<std::string_view> domain);

  // Hold this while reading a returned definition if other threads may be merging.
  std::unique_lock<std::mutex> definitions_lock() const;

 private:
  // A limiter and the lock that keeps its checks apart, on its own cache line so that
  // checks of different domains do not contend.
  struct alignas(64) LimiterSlot {
    explicit LimiterSlot(SiteRateLimiter l) : limiter(std::move(l)) {}
    std::mutex mutex;
    SiteRateLimiter limiter;
  };

  void load_definitions(const std::string& plaintext);
  void build_limiters(const Clock& clock);
  static utils::Dict& merge_site(utils::Dict& indexer, const db::Site& site);
  static const std::string& site_definition_key();

  // The site definition key: one value for the whole class, read from the settings the first
  // time a site definition file is opened.
  static std::mutex key_mutex_;
  static std::string key_;

  DomainMap<Indexer> _indexers;
  DomainMap<std::unique_ptr<LimiterSlot>> _limiters;
  std::unique_ptr<db::SiteOper> siteoper_;
  mutable std::mutex merge_mutex_;
};

}  // namespace app::helper::sites

#endif  // APP_HELPER_SITES_SITES_HELPER_H_
