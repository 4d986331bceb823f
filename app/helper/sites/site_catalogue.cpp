#include "app/helper/sites/site_catalogue.h"

#include <array>
#include <cstdint>
#include <new>
#include <optional>
#include <utility>

#include "app/db/models/site.h"
#include "app/helper/sites/hand_out.h"
#include "app/helper/sites/site_definitions.h"
#include "app/utils/pickle/pickle.h"
#include "app/utils/pickle/scan_internal.h"
#include "app/utils/string_utils.h"

namespace siteshelper::helper::sites {

// The definitions of a site definition file, checked as load_site_definitions() checks them
// and listed in the file's order with their "domain" entries, but each built only when
// build() is called: a host asks for a few of thousands. A stream that the fast check cannot
// vouch for (scan_internal.h) is loaded whole instead, so whatever load_site_definitions()
// would throw, the constructor throws. After construction every member may be called from
// any thread.
struct SiteCatalogue::Stream {
  explicit Stream(std::string plaintext);

  std::size_t size() const noexcept;
  // The text of definition i's "domain" entry; no value when it has none or None.
  std::optional<std::string_view> domain(std::size_t i) const noexcept;
  bool empty(std::size_t i) const noexcept;
  // Definition i, equal to the one load_site_definitions() builds. Deferred definitions are
  // built afresh on every call (the caller keeps the one it hands out); a stream loaded
  // whole gives its one object every time.
  utils::Value build(std::size_t i) const;
  std::string_view text() const noexcept { return plaintext; }
  // Where definition i's opcodes are in the stream; none when it was loaded whole.
  std::optional<std::string_view> bytes(std::size_t i) const noexcept;
  // Definitions `indices` as the file holds them, each written as one pickle: equal texts
  // are equal definitions (type, order and content), whatever merges did to the held ones.
  std::vector<std::string> written(const std::vector<std::size_t>& indices) const;
  // Loads the stream whole, and lets the scan go: build() then gives the
  // loaded definitions. The scan vouched for the stream, so the load raises nothing of its
  // own. Not while another member runs (the catalogue calls it under its lock).
  void load_whole();
  bool loaded_whole() const noexcept { return !scan; }
  // Set by keep_stretches(): load_whole() is then never called again.
  bool keep_scan = false;

  std::string plaintext;  // the views of scan point into it, so it never moves
  std::optional<utils::pickle::DictOfDictsScan> scan;
  // Short texts the built definitions share, as a whole load shares them; builds take turns.
  mutable utils::Mutex texts_mutex;
  mutable utils::pickle::ScannedTexts texts SITES_GUARDED_BY(texts_mutex);
  utils::Value whole;  // the loaded top level when the stream was not scanned
};

SiteCatalogue::Stream::Stream(std::string text)
    : plaintext(std::move(text)), scan(utils::pickle::scan_dict_of_dicts(plaintext, "domain")) {
  // The scan never raises: a definition whose "domain" is neither text nor None, like any
  // stream it does not vouch for, is loaded whole so that the load raises its own error.
  if (scan) {
    for (const utils::pickle::ScannedEntry& e : scan->entries) {
      if (e.watched == utils::pickle::WatchedEntry::kOther) {
        scan.reset();
        break;
      }
    }
  }
  if (!scan) load_whole();
}

void SiteCatalogue::Stream::load_whole() {
  // The scan goes first, so that it is not held beside everything the load builds; should
  // the load fail (out of memory) the stream is scanned again, as it was.
  const bool scanned = scan.has_value();
  scan.reset();
  try {
    whole = load_site_definitions(plaintext);
  } catch (...) {
    if (scanned) scan = utils::pickle::scan_dict_of_dicts(plaintext, "domain");
    throw;
  }
  // The plaintext is kept: a reload compares the file's definitions with it.
  utils::MutexLock lock(texts_mutex);
  texts = utils::pickle::ScannedTexts();  // the definitions built before keep theirs
}

std::size_t SiteCatalogue::Stream::size() const noexcept {
  return scan ? scan->entries.size() : whole.dict_ptr()->size();
}

std::optional<std::string_view> SiteCatalogue::Stream::domain(std::size_t i) const noexcept {
  if (!scan) return domain_entry(*whole.dict_ptr()->entries()[i].value.dict_ptr());
  const utils::pickle::ScannedEntry& e = scan->entries[i];
  if (e.watched != utils::pickle::WatchedEntry::kText) return std::nullopt;
  return e.watched_text;
}

bool SiteCatalogue::Stream::empty(std::size_t i) const noexcept {
  if (!scan) return whole.dict_ptr()->entries()[i].value.dict_ptr()->empty();
  return scan->entries[i].empty;
}

utils::Value SiteCatalogue::Stream::build(std::size_t i) const {
  if (!scan) return whole.dict_ptr()->entries()[i].value;
  utils::MutexLock lock(texts_mutex);
  // After a fork() that caught another build: the texts kept may be half-filed; left as they
  // are, and kept afresh.
  if (lock.held_at_fork()) new (&texts) utils::pickle::ScannedTexts();
  return utils::pickle::build_scanned(plaintext, *scan, scan->entries[i], &texts);
}

std::optional<std::string_view> SiteCatalogue::Stream::bytes(std::size_t i) const noexcept {
  if (!scan) return std::nullopt;
  const utils::pickle::ScannedEntry& e = scan->entries[i];
  return std::string_view(plaintext).substr(e.begin, e.end - e.begin);
}

std::vector<std::string> SiteCatalogue::Stream::written(
    const std::vector<std::size_t>& indices) const {
  std::vector<std::string> result;
  result.reserve(indices.size());
  // The held values of a stream loaded whole are the ones merged into: load it again.
  const utils::Value again = scan ? utils::Value() : load_site_definitions(plaintext);
  for (const std::size_t i : indices) {
    const utils::Value definition =
        scan ? utils::pickle::build_scanned(plaintext, *scan, scan->entries[i])
             : again.dict_ptr()->entries()[i].value;
    result.push_back(utils::pickle::dumps(definition));
  }
  return result;
}

std::vector<bool> SiteCatalogue::same_definitions(
    const Stream& here, const Stream& there,
    const std::vector<std::pair<std::size_t, std::size_t>>& pairs) {
  std::vector<bool> same(pairs.size(), true);
  if (here.text() == there.text()) return same;  // the same file
  // Opcodes that differ are a changed definition; equal ones may still fetch other texts
  // from the memo, so those are compared as values, each as the file holds it.
  std::vector<std::size_t> mine;
  std::vector<std::size_t> theirs;
  std::vector<std::size_t> where;
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    const auto a = here.bytes(pairs[k].first);
    const auto b = there.bytes(pairs[k].second);
    if (a && b && *a != *b) {
      same[k] = false;
      continue;
    }
    mine.push_back(pairs[k].first);
    theirs.push_back(pairs[k].second);
    where.push_back(k);
  }
  const std::vector<std::string> now = here.written(mine);
  const std::vector<std::string> before = there.written(theirs);
  for (std::size_t n = 0; n < where.size(); ++n) same[where[n]] = now[n] == before[n];
  return same;
}

SiteCatalogue::SiteCatalogue() = default;

SiteCatalogue::SiteCatalogue(std::string plaintext)
    : SiteCatalogue(std::move(plaintext), std::make_shared<utils::Mutex>()) {}

SiteCatalogue::SiteCatalogue(std::string plaintext, std::shared_ptr<utils::Mutex> mutex)
    : stream_(plaintext.empty() ? nullptr : std::make_unique<Stream>(std::move(plaintext))),
      mutex_owner_(std::move(mutex)) {
  for (std::size_t i = 0; stream_ && i < stream_->size(); ++i) {
    // A later definition for the same domain replaces the earlier one.
    map_.insert_or_assign(utils::StringUtils::get_url_domain(stream_->domain(i)),
                          Slot{i, nullptr, nullptr});
  }
}

SiteCatalogue::~SiteCatalogue() = default;

namespace {

// A load of the whole stream builds each definition faster than building it from its stretch,
// but builds those never handed out too; it frees the plaintext. It pays when at least this
// share of the file's definitions is about to be built: measured (bench/compare_shape.py, 10,000
// definitions), building one by one costs as much time as the whole load at about 80 % and
// as much memory at about 90 %.
constexpr std::size_t kWholeLoadShareNumerator = 7;
constexpr std::size_t kWholeLoadShareDenominator = 8;

// The number of distinct definitions (by their index in the file) among those added.
class DistinctCount {
 public:
  explicit DistinctCount(std::size_t definitions) : seen_(definitions) {}
  void add(std::size_t index) {
    if (seen_[index]) return;
    seen_[index] = true;
    ++count_;
  }
  std::size_t count() const noexcept { return count_; }

 private:
  std::vector<bool> seen_;
  std::size_t count_ = 0;
};

}  // namespace

void SiteCatalogue::build_all_if_most(std::size_t unbuilt) {
  if (stream_->loaded_whole() || stream_->keep_scan) return;
  if (unbuilt * kWholeLoadShareDenominator < stream_->size() * kWholeLoadShareNumerator) return;
  stream_->load_whole();
}

void SiteCatalogue::expect(const std::vector<db::Site>& records) {
  if (!stream_) return;
  utils::MutexLock lock(mutex_);
  if (lock.held_at_fork()) forget_built();
  if (stream_->loaded_whole()) return;
  DistinctCount unbuilt(stream_->size());
  hand_out_listed(
      records, [&](const db::Site& site) { return map_.find(site.domain); },
      // Run by hand_out_listed() within this call, under the lock taken above.
      [&](const Slot* slot) SITES_NO_THREAD_SAFETY_ANALYSIS { return held_empty(*slot); },
      [&](const Slot* slot, const db::Site&) {
        if (!slot->built) unbuilt.add(slot->index);
      });
  build_all_if_most(unbuilt.count());
}

const Indexer& SiteCatalogue::held(Slot& slot) const {
  if (!slot.built) slot.built = stream_->build(slot.index).shared_dict();
  return slot.built;
}

bool SiteCatalogue::held_empty(const Slot& slot) const {
  return slot.built ? slot.built->empty() : stream_->empty(slot.index);
}

void SiteCatalogue::forget_built() const {
  for (const auto& entry : map_) {
    Slot* slot = map_.find(entry.key);
    // Left as they are, referenced for good: a thread that no longer exists may have been
    // merging into one of them.
    if (slot->built) static_cast<void>(new Indexer(std::move(slot->built)));
  }
}

void SiteCatalogue::keep_stretches() noexcept {
  if (stream_) stream_->keep_scan = true;
}

std::optional<SiteCatalogue::Stretch> SiteCatalogue::stretch(
    std::string_view domain) const noexcept {
  // Read without the lock: once keep_stretches() was called the scan never changes.
  if (!stream_ || !stream_->keep_scan || stream_->loaded_whole()) return std::nullopt;
  const Slot* slot = map_.find(domain);
  if (slot == nullptr) return std::nullopt;
  return Stretch{stream_->text(), &*stream_->scan, &stream_->scan->entries[slot->index]};
}

Indexer SiteCatalogue::get(std::string_view domain) const {
  Slot* slot = map_.find(domain);
  if (slot == nullptr) return nullptr;
  utils::MutexLock lock(mutex_);
  if (lock.held_at_fork()) forget_built();
  return held(*slot);
}

Indexer SiteCatalogue::get(std::string_view domain, const db::Site* record,
                           const std::string& user_agent) {
  Slot* slot = map_.find(domain);
  if (slot == nullptr) return nullptr;
  utils::MutexLock lock(mutex_);
  if (lock.held_at_fork()) forget_built();
  return hand_out_one(
      held(*slot), record != nullptr, [](const Indexer& d) { return d->empty(); },
      [&](const Indexer& d) { merge_site(*d, slot->places, *record, user_agent); });
}

std::vector<Indexer> SiteCatalogue::get_many(const std::vector<db::Site>& records,
                                             const std::string& user_agent) {
  std::vector<Indexer> result;
  utils::MutexLock lock(mutex_);
  if (lock.held_at_fork()) forget_built();
  std::vector<std::pair<const db::Site*, Slot*>> wanted;
  wanted.reserve(records.size());
  hand_out_listed(
      records, [&](const db::Site& site) { return map_.find(site.domain); },
      // Run by hand_out_listed() within this call, under the lock taken above; the analysis
      // does not follow a lambda through a template of another scope.
      [&](const Slot* slot) SITES_NO_THREAD_SAFETY_ANALYSIS { return held_empty(*slot); },
      [&](Slot* slot, const db::Site& site) { wanted.emplace_back(&site, slot); });
  if (!wanted.empty() && !stream_->loaded_whole()) {
    DistinctCount unbuilt(stream_->size());
    for (const auto& [site, slot] : wanted) {
      if (!slot->built) unbuilt.add(slot->index);
    }
    build_all_if_most(unbuilt.count());
  }
  {
    // Definitions first handed out together are built together, as one load (and only they:
    // what the merges make stays out of it).
    const utils::pickle::ScannedBatch batch;
    for (const auto& [site, slot] : wanted) held(*slot);
  }
  result.reserve(wanted.size());
  for (const auto& [site, slot] : wanted) {
    const Indexer& indexer = held(*slot);
    merge_site(*indexer, slot->places, *site, user_agent);
    result.push_back(indexer);
  }
  return result;
}

namespace {

using utils::Dict;
using utils::Value;

// Whether a held value is already what a record's member would write (the same type and
// content: str and int identity is content here), so that writing it can be left out,
// which no caller can tell apart.
bool holds_member(const Value& held, std::int64_t n) noexcept {
  return held.is_int() && !held.is_big_int() && held.as_int() == n;
}
bool holds_member(const Value& held, bool b) noexcept {
  return held.is_bool() && held.truthy() == b;
}
bool holds_member(const Value& held, const std::string& text) noexcept {
  const std::string* s = held.str_ptr();
  return s != nullptr && *s == text;
}
template <typename T>
bool holds_member(const Value& held, const std::optional<T>& member) noexcept {
  return member ? holds_member(held, *member) : held.is_none();
}

// The value of `field` in `d`: found at `at` when the key there is still the field's name,
// else looked up (and `at` moved there); nullptr when `d` has no such key.
Value* entry_of(Dict& d, std::uint32_t& at, const Value& field) noexcept {
  const std::string& name = *field.str_ptr();
  if (at < d.size()) {
    const std::string* key = d.entries()[at].key.str_ptr();
    if (key == &name || (key != nullptr && *key == name)) return &d.value_at(at);
  }
  const std::size_t pos = d.position(name);
  if (pos == Dict::npos) return nullptr;
  at = static_cast<std::uint32_t>(pos);
  return &d.value_at(pos);
}

// Sets `field` in `d` to the member's value, as Dict::set() would: a held key keeps its
// place, a new one goes last. A held value equal to it is left as it is.
template <typename Member>
void write_field(Dict& d, std::uint32_t& at, const Value& field, const Member& member) {
  if (Value* held = entry_of(d, at, field)) {
    if (!holds_member(*held, member)) *held = db::Site::field_value(member);
    return;
  }
  d.set(field, db::Site::field_value(member));
  at = static_cast<std::uint32_t>(d.size() - 1);
}

}  // namespace

// Position of each record field in the definition (kUnplaced: not looked up yet). A
// position is only a guess, checked against the key found there on every use: a host may
// have erased or added entries since.
struct SiteCatalogue::FieldPlaces {
  static constexpr std::uint32_t kUnplaced = UINT32_MAX;
  std::array<std::uint32_t, db::Site::kFieldCount> at;
  FieldPlaces() { at.fill(kUnplaced); }
};

utils::Dict& SiteCatalogue::merge_site(utils::Dict& indexer, std::unique_ptr<FieldPlaces>& places,
                                       const db::Site& site, const std::string& user_agent) {
  // Through the record's members directly, without building to_dict(): each field's entry
  // is found where the last merge left it, and a value is made only when the held one
  // differs from the record's.
  if (!places) places = std::make_unique<FieldPlaces>();
  const auto& names = db::Site::field_names();
  // The "ua" the merge leaves: the record's when it gives one (it is written first and wins),
  // else the default of the settings, else None.
  const bool own_ua = site.ua && !site.ua->empty();
  const UserAgentChoice ua_choice = default_user_agent(own_ua, !user_agent.empty());
  site.for_each_member([&](const Value& field, const auto& member) {
    const auto i = static_cast<std::size_t>(&field - names.data());
    if (i == db::Site::kDomainField) return;
    std::uint32_t& at = places->at[i];
    if (i != db::Site::kUaField) return write_field(indexer, at, field, member);
    switch (ua_choice) {
      case UserAgentChoice::kKeep:
        return write_field(indexer, at, field, member);
      case UserAgentChoice::kSettings:
        return write_field(indexer, at, field, user_agent);
      case UserAgentChoice::kNone:
        return write_field(indexer, at, field, std::optional<std::string>());
    }
  });
  return indexer;
}

// The analysis does not follow a lock handed out as a std::unique_lock.
std::unique_lock<std::mutex> SiteCatalogue::lock() const SITES_NO_THREAD_SAFETY_ANALYSIS {
  std::unique_lock<std::mutex> lock(mutex_.native());
  if (mutex_.take_held_at_fork()) forget_built();
  return lock;
}

}  // namespace siteshelper::helper::sites
