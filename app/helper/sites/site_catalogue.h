// The catalogue of indexer definitions a sites helper holds: the definitions of one site
// definition file, filed by host name, each built when it is first handed out and the same
// object afterwards, and the lock that guards them and the merges into them.
#ifndef SITESHELPER_HELPER_SITES_SITE_CATALOGUE_H_
#define SITESHELPER_HELPER_SITES_SITE_CATALOGUE_H_

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/helper/sites/domain_map.h"
#include "app/utils/export.h"
#include "app/utils/mutex.h"
#include "app/utils/value/value.h"

namespace siteshelper::db {
struct Site;
}  // namespace siteshelper::db

namespace siteshelper::utils::pickle {
struct DictOfDictsScan;
struct ScannedEntry;
}  // namespace siteshelper::utils::pickle

namespace siteshelper::helper::sites {

// An indexer definition: the held mapping itself, shared with the catalogue.
using Indexer = std::shared_ptr<utils::Dict>;

// The held definitions by domain, in the order the file lists them (a later definition for a
// domain replaces the earlier one); which domains are held never changes after
// construction. Construction checks every definition but builds one only when it is first
// handed out; definitions first handed out by one get_many() are built together, as one
// load.
//
// Thread-safety: every member may be called from any thread; the definitions handed out are
// merged into under lock(), which a caller holds while it reads one that other threads may
// be merging into. After a fork() that caught another thread holding the lock, every built
// definition is built afresh from the file when next handed out (one may be half-merged);
// a catalogue loaded whole (expect()) has no file left, and hands out its loaded ones, which
// the next merge writes every record field into again.
class SITESHELPER_EXPORT SiteCatalogue {
 public:
  // A catalogue that holds nothing.
  SiteCatalogue();
  // The definitions of the plaintext of a site definition file (a pickled dict of
  // definitions); an empty one holds nothing. Throws what load_site_definitions()
  // (site_definitions.h) throws.
  explicit SiteCatalogue(std::string plaintext);
  // As above, for a catalogue that replaces `previous` (a reload): it shares previous's
  // lock, and a definition held under the same domain whose content did not change keeps
  // previous's object (what merges wrote into it included) once previous had built it;
  // any other definition is a new object. previous is left as it is: what it handed out
  // stays valid. Defined in site_catalogue_reload.cpp.
  SiteCatalogue(std::string plaintext, const SiteCatalogue& previous);
  ~SiteCatalogue();
  SiteCatalogue(const SiteCatalogue&) = delete;
  SiteCatalogue& operator=(const SiteCatalogue&) = delete;

  std::size_t size() const noexcept { return map_.size(); }
  bool empty() const noexcept { return map_.empty(); }
  // Entries in filing order; each has the domain as `key`.
  auto begin() const noexcept { return map_.begin(); }
  auto end() const noexcept { return map_.end(); }

  // Whether a definition is held for `domain` (matched exactly).
  bool holds(std::string_view domain) const noexcept { return map_.find(domain) != nullptr; }
  // The definition held for `domain` (matched exactly), not merged; nullptr when none is
  // held. Takes lock(): do not hold it.
  Indexer get(std::string_view domain) const;
  // As get(), merged with `record` when it is given and the definition is not empty
  // (hand_out.h), the default user agent `user_agent` included.
  Indexer get(std::string_view domain, const db::Site* record, const std::string& user_agent);
  // The held definitions of `records`, in their order, each merged with its record; a record
  // whose domain has no definition, or an empty one, is passed over (hand_out.h).
  std::vector<Indexer> get_many(const std::vector<db::Site>& records,
                                const std::string& user_agent);

  // Tells the catalogue which records will be handed out (a host's active ones, as known at
  // construction). When they are most of its definitions, every definition is built now, in
  // one load: building them one by one would cost more. With few, nothing changes: each is built
  // when first handed out. What is handed out, and how, is the same either way.
  void expect(const std::vector<db::Site>& records);

  // For a binding that builds each definition as an object of its own straight from the
  // file's plaintext (the Python package), with the replay of utils/pickle: where one
  // definition's opcodes are, and the scan they are read with.
  struct Stretch {
    std::string_view plaintext;
    const utils::pickle::DictOfDictsScan* scan;
    const utils::pickle::ScannedEntry* entry;
  };
  // From now on the file is never loaded whole (expect() and get_many() build each
  // definition from its stretch), so that what stretch() gives stays valid for the
  // catalogue's life. Call it before the catalogue is shared.
  void keep_stretches() noexcept;
  // The stretch of the definition of `domain` (matched exactly), once keep_stretches() was
  // called; none when no definition is held for it or the file was loaded whole (a stream
  // the scan does not vouch for: get() then builds it).
  std::optional<Stretch> stretch(std::string_view domain) const noexcept;
  // For each of `domains`: whether the definition held here is the one `previous` holds
  // under it, as the two files hold them (type, order and content); false where either
  // holds none. Takes previous's lock: do not hold it.
  std::vector<bool> same_as(const SiteCatalogue& previous,
                            const std::vector<std::string>& domains) const;

  // The lock the merges take; hold it while reading a handed-out definition that other
  // threads may be merging into. The analysis does not follow it (a std::unique_lock).
  std::unique_lock<std::mutex> lock() const;

 private:
  struct SITESHELPER_HIDDEN Stream;
  SiteCatalogue(std::string plaintext, std::shared_ptr<utils::Mutex> mutex);
  // Takes over previous's built definitions whose content is the same here.
  void keep_unchanged(const SiteCatalogue& previous);
  // For each pair (i here, j there): whether definition i of `here` is definition j of
  // `there`, as the files hold them.
  SITESHELPER_HIDDEN static std::vector<bool> same_definitions(
      const Stream& here, const Stream& there,
      const std::vector<std::pair<std::size_t, std::size_t>>& pairs);
  // Where each of the record's fields stood in a definition when it was last merged.
  struct SITESHELPER_HIDDEN FieldPlaces;
  struct Slot {
    std::size_t index = 0;  // in the file's definitions
    Indexer built;          // once handed out
    // Once merged: the next merge goes straight to these entries, checking each key there.
    std::unique_ptr<FieldPlaces> places;
  };
  // The slot's definition, built on first use.
  const Indexer& held(Slot& slot) const SITES_REQUIRES(mutex_);
  bool held_empty(const Slot& slot) const SITES_REQUIRES(mutex_);
  // Builds every definition in one load when `unbuilt` definitions about to be handed out
  // are most of those not built yet (see expect()).
  void build_all_if_most(std::size_t unbuilt) SITES_REQUIRES(mutex_);
  // After a fork() that caught another thread merging: every definition is built afresh
  // when next handed out, since any built one may be half-changed.
  void forget_built() const SITES_REQUIRES(mutex_);
  static utils::Dict& merge_site(utils::Dict& indexer, std::unique_ptr<FieldPlaces>& places,
                                 const db::Site& site, const std::string& user_agent);

  // The file's definitions, built on demand; null when the catalogue holds nothing.
  std::unique_ptr<Stream> stream_;
  mutable DomainMap<Slot> map_;  // slots fill in as definitions are built
  // Guards what the slots hold (Slot::built, through held()) and the merges into the
  // definitions handed out; the map of slots itself never changes after construction.
  // Shared with the catalogues that replace this one, which may hold the same definitions.
  std::shared_ptr<utils::Mutex> mutex_owner_ = std::make_shared<utils::Mutex>();
  utils::Mutex& mutex_ = *mutex_owner_;
};

}  // namespace siteshelper::helper::sites

#endif  // SITESHELPER_HELPER_SITES_SITE_CATALOGUE_H_
