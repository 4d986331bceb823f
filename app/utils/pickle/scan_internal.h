// A checking pass over a pickle stream whose top level is a plain dict of plain dicts (a
// catalogue of definitions), which builds nothing, and the builder of one of those inner
// dicts from its stretch of the stream afterwards. Private to the tree (not installed).
//
// A whole-tree load spends most of its time building values that a host never asks for.
// The scan reads the stream once, keeps what loads() checks on the way, and notes for each
// inner dict where in the stream its opcodes are; build_scanned() then builds one of them
// when it is first wanted.
//
// The scan understands only the opcodes a plain pickler writes for such a catalogue
// (protocols 2 to 5: counted texts and byte strings, binary numbers, None and the bools,
// lists, small tuples and dicts, the memo) and it never reports an error itself: on
// anything outside that set, and on anything that loads() might refuse or build
// differently (bad UTF-8, a key that is not a hashable scalar, an inner value that is not a
// plain dict, the memo handing out a container a second time, bytes after STOP, counts
// nearing a limit, ...), it answers "not vouched for", and the caller runs loads(), which
// then raises its own exact error or succeeds. So a stream the scan accepts is one that
// loads() accepts, and build_scanned() gives each inner dict equal to what loads() builds.
//
// Thread-safety: both functions keep no state; a scan result may be read by many threads.
#ifndef SITESHELPER_UTILS_PICKLE_SCAN_INTERNAL_H_
#define SITESHELPER_UTILS_PICKLE_SCAN_INTERNAL_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/utils/pickle/pickle.h"
#include "app/utils/value/value.h"

namespace siteshelper::utils::pickle {

// What an inner dict holds under one text key the caller watches (the last value set for
// it, as the dict keeps).
enum class WatchedEntry : std::uint8_t { kAbsent, kNone, kText, kOther };

// One entry of the top-level dict. Views point into the scanned stream.
struct ScannedEntry {
  std::uint32_t key_at = 0;  // where the top-level key (a str or an int) was made
  std::uint32_t begin = 0;   // the inner dict's opcodes are [begin, end) of the stream
  std::uint32_t end = 0;
  WatchedEntry watched = WatchedEntry::kAbsent;
  bool empty = true;              // whether the inner dict has no entries
  std::string_view watched_text;  // the watched key's text when watched == kText
};

struct DictOfDictsScan {
  std::vector<ScannedEntry> entries;  // in the top-level dict's order; its keys are unique
  // Per memo index, where the scalar stored there was made, so that a definition that
  // fetches a text from the memo can be built on its own.
  std::vector<std::uint32_t> memo;
};

// The scan of `data`, or none when loads_plain_dict(data, limits) must decide. `watched`
// names the text key whose value each inner dict reports. Throws nothing.
std::optional<DictOfDictsScan> scan_dict_of_dicts(std::string_view data, std::string_view watched,
                                                  const LoadLimits& limits = {}) noexcept;

// The top-level key of `entry`, as loads() builds it.
Value scanned_key(std::string_view data, const ScannedEntry& entry);

// Short texts and byte strings, made once and shared by every inner dict built with the
// same cache, as loads() shares them: a catalogue repeats its keys thousands of times, and
// one node per key is fewer allocations and keys found by pointer. Both types compare by
// content, even under Value::is, so no one can tell a shared node from one made for each
// place. Not thread-safe: one build at a time per cache.
class ScannedTexts {
 public:
  static constexpr std::size_t kMaxLength = 64;
  // Texts kept at most: keys come early and often, so a full cache still shares them, and
  // one that building every definition of a large catalogue fills stays small.
  static constexpr std::size_t kMaxKept = std::size_t{1} << 16;
  // The str (or, with `bytes`, the bytes) holding `text`, a view into the scanned stream.
  Value get(std::string_view text, bool bytes);

 private:
  std::unordered_map<std::string_view, Value> str_;
  std::unordered_map<std::string_view, Value> bytes_;
};

// While one lives on a thread, what build_scanned() builds there comes from one load arena
// (value.h, "Memory of loaded values"), freed as a whole when the last reference to any of
// it goes: what is built together costs one arena, as one load does. Without one, a build
// makes heap nodes, each counted on its own: an arena takes at least a 64 KiB block, too
// much for one definition.
class ScannedBatch {
 public:
  ScannedBatch();
  ~ScannedBatch();
  ScannedBatch(const ScannedBatch&) = delete;
  ScannedBatch& operator=(const ScannedBatch&) = delete;

 private:
  struct Scope;
  std::unique_ptr<Scope> scope_;
};

// The inner dict of `entry` as loads() builds it (a new object on every call, sharing only
// texts through `texts` when given). `data` and `scan` must be the stream and result of an
// accepted scan_dict_of_dicts(). Its nodes follow a load's rules (see ScannedBatch).
Value build_scanned(std::string_view data, const DictOfDictsScan& scan, const ScannedEntry& entry,
                    ScannedTexts* texts = nullptr);

}  // namespace siteshelper::utils::pickle

#endif  // SITESHELPER_UTILS_PICKLE_SCAN_INTERNAL_H_
