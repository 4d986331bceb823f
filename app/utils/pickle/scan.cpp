// The checking pass over a catalogue stream and the builder of one of its definitions (see
// scan_internal.h for what is vouched for and why the scan never raises).
//
// The scan mirrors the reader's loop (reader.cpp) on its subset of opcodes: the same frame
// and stack rules, the same counts, with every check that could fail turned into "not
// vouched for". It keeps no values, only what later steps need: each stack item's kind,
// nesting height and where in the stream it was made, and, for texts, a view of the text.
// Because the memo may only hand out scalars again (a container fetched twice would make
// the value a graph, which loads() checks further), every inner dict is a tree whose
// opcodes form one stretch of the stream, and replaying that stretch builds it.
#include "app/utils/pickle/scan_internal.h"

#include <limits>
#include <new>

#include "app/utils/pickle/opcodes_internal.h"
#include "app/utils/pickle/scan_replay_internal.h"
#include "app/utils/string_utils.h"
#include "app/utils/value/arena_internal.h"
#include "app/utils/value/hash_internal.h"

namespace siteshelper::utils::pickle {
namespace {

using namespace internal;  // the opcode names

using scanned::decode_scalar;
using scanned::is_container;
using scanned::Kind;
using scanned::kNotScalar;
using scanned::little_endian;
using scanned::Scalar;
using scanned::scalar_at;
using scanned::usable_key;

// Deepest nesting the scan vouches for; loads() refuses beyond 1,000 and no catalogue comes
// anywhere near.
constexpr std::uint32_t kMaxScanDepth = 100;
// Entries an inner dict may receive: below the number of keys sharing one hash at which a
// dict refuses its keys (containers.cpp), so no key choice can make loads() refuse it.
constexpr std::uint32_t kMaxInnerEntries = 100;
// The memo entry of a container: never handed out again by a stream the scan vouches for.
constexpr std::uint32_t kContainerEntry = std::numeric_limits<std::uint32_t>::max();
class Scanner {
 public:
  Scanner(std::string_view data, std::string_view watched, const LoadLimits& limits)
      : data_(data),
        watched_(watched),
        limit_(data.size()),
        max_values_(std::min<std::uint64_t>(limits.max_values, limits.expansion.max_values)),
        max_bytes_(limits.expansion.max_bytes),
        max_depth_(
            static_cast<std::uint32_t>(std::min<std::size_t>(limits.max_depth, kMaxScanDepth))) {}

  // Whether the stream is vouched for; the result is then in `scan`.
  bool run();

  DictOfDictsScan scan;

 private:
  // Small, as most of the scan's work is moving these: texts are kept as offsets.
  struct Item {
    Kind kind = Kind::kNone;
    WatchedEntry watched = WatchedEntry::kAbsent;  // dicts
    bool big = false;                              // ints: made by LONG1
    std::uint32_t height = 0;                      // containers: 1 + their children's
    std::uint32_t start = 0;                       // offset of the opcode that made it
    std::uint32_t end = 0;                         // dicts: after the last opcode filling it
    std::uint32_t entries = 0;                     // dicts: items set
    std::uint32_t text_at = 0;  // str: where its text is; dicts: where the watched text is
    std::uint32_t text_size = 0;
  };
  std::string_view text_of(const Item& item) const {
    return data_.substr(item.text_at, item.text_size);
  }
  struct TopKey {
    bool is_int;
    std::int64_t i;
    std::string_view text;
  };
  static std::size_t key_hash(const TopKey& k);

  bool take(std::size_t n) {
    if (n > limit_ - pos_) return false;
    pos_ += n;
    return true;
  }
  std::size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }
  bool pop_mark(std::size_t& mark) {
    if (marks_.empty()) return false;
    mark = marks_.back();
    marks_.pop_back();
    return true;
  }
  // A new item of `kind` on the stack, its other members zero, for the caller to fill in
  // there (an item made aside and copied in is read back before its stores have landed,
  // which stalls the scan's hottest path); nullptr when it may not be pushed.
  [[gnu::always_inline]] Item* push(Kind kind, std::uint32_t start, std::size_t content_bytes = 0) {
    // The root is the first value and stays at the bottom: a plain dict.
    if (stack_.empty() && kind != Kind::kDict) return nullptr;
    if (++values_ >= max_values_) return nullptr;
    bytes_ += content_bytes;  // memo fetches count again, as loads() counts them
    if (bytes_ > max_bytes_) return nullptr;
    Item& item = stack_.emplace_back();
    item.kind = kind;
    item.start = start;
    return &item;
  }
  [[gnu::always_inline]] bool push_scalar(const Scalar& s, std::uint32_t start) {
    Item* item =
        push(s.kind, start,
             s.kind == Kind::kStr || s.kind == Kind::kBytes || s.big ? s.payload.size() : 0);
    if (item == nullptr) return false;
    if (s.kind == Kind::kStr) {
      item->text_at = static_cast<std::uint32_t>(s.payload.data() - data_.data());
      item->text_size = static_cast<std::uint32_t>(s.payload.size());
    }
    item->big = s.big;
    return true;
  }
  bool note_child(Item& parent, const Item& child) const {
    if (child.height >= parent.height) {
      if (child.height >= max_depth_) return false;
      parent.height = child.height + 1;
    }
    return true;
  }
  bool scalar(std::size_t at, std::uint8_t op);
  bool tuple_from(std::size_t first);
  bool set_items_from(std::size_t first);
  bool append_from(std::size_t first);
  bool file(const Item& key, const Item& definition);
  bool memo_put(std::uint64_t index);
  bool memo_get(std::uint64_t index);
  bool finish() const { return pos_ == data_.size() && marks_.empty() && stack_.size() == 1; }

  std::string_view data_;
  std::string_view watched_;
  std::size_t pos_ = 0;
  std::size_t limit_;  // the end of the current frame, or of the data
  bool in_frame_ = false;
  std::uint64_t max_values_;
  std::uint64_t max_bytes_;
  std::uint32_t max_depth_;
  std::uint64_t values_ = 0;
  std::uint64_t bytes_ = 0;
  std::vector<Item> stack_;
  std::vector<std::size_t> marks_;
  // The top-level keys, and open addressing over them (position + 1; 0 for empty).
  std::vector<TopKey> top_keys_;
  std::vector<std::uint32_t> key_index_;
};

[[gnu::always_inline]] inline bool Scanner::scalar(std::size_t at, std::uint8_t op) {
  Scalar s;
  const std::size_t n = decode_scalar(data_, pos_, limit_, op, s);
  if (n == kNotScalar) return false;
  pos_ += n;
  if (s.kind == Kind::kStr && !utils::is_valid_utf8(s.payload)) return false;
  return push_scalar(s, static_cast<std::uint32_t>(at));
}

bool Scanner::tuple_from(std::size_t first) {
  if (first == 0) return false;  // would take the root
  Item tuple;
  tuple.height = 1;
  for (std::size_t i = first; i < stack_.size(); ++i) {
    if (!note_child(tuple, stack_[i])) return false;
  }
  stack_.resize(first);
  Item* made = push(Kind::kTuple, static_cast<std::uint32_t>(pos_));
  if (made == nullptr) return false;
  made->height = tuple.height;
  return true;
}

std::size_t Scanner::key_hash(const TopKey& k) {
  if (k.is_int) {
    auto x = static_cast<std::uint64_t>(k.i);  // splitmix64's finaliser
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return static_cast<std::size_t>(x ^ (x >> 31));
  }
  return detail::text_hash(k.text);
}

// The top level's items: a key that comes once (a str, or an int of at most 64 bits, which
// shares its hash with at most a few others, far below the dict's bound) and a plain dict.
bool Scanner::file(const Item& key, const Item& definition) {
  if (definition.kind != Kind::kDict) return false;
  if (key.kind != Kind::kStr && (key.kind != Kind::kInt || key.big)) return false;
  const TopKey k{key.kind == Kind::kInt, key.kind == Kind::kInt ? scalar_at(data_, key.start).i : 0,
                 text_of(key)};
  if ((top_keys_.size() + 1) * 2 > key_index_.size()) {
    std::vector<std::uint32_t> fresh(key_index_.empty() ? 1024 : key_index_.size() * 2);
    const std::size_t mask = fresh.size() - 1;
    for (std::size_t p = 0; p < top_keys_.size(); ++p) {
      std::size_t i = key_hash(top_keys_[p]) & mask;
      while (fresh[i] != 0) i = (i + 1) & mask;
      fresh[i] = static_cast<std::uint32_t>(p + 1);
    }
    key_index_.swap(fresh);
  }
  const std::size_t mask = key_index_.size() - 1;
  std::size_t i = key_hash(k) & mask;
  for (; key_index_[i] != 0; i = (i + 1) & mask) {
    // A key set again would keep its first place with its last value: loads() decides.
    const TopKey& other = top_keys_[key_index_[i] - 1];
    if (other.is_int == k.is_int && (k.is_int ? other.i == k.i : other.text == k.text)) {
      return false;
    }
  }
  key_index_[i] = static_cast<std::uint32_t>(top_keys_.size() + 1);
  top_keys_.push_back(k);
  scan.entries.push_back(ScannedEntry{key.start, definition.start, definition.end,
                                      definition.watched, definition.entries == 0,
                                      text_of(definition)});
  return true;
}

bool Scanner::set_items_from(std::size_t first) {
  if (first == 0 || first - 1 < fence()) return false;
  if ((stack_.size() - first) % 2 != 0) return false;
  Item& target = stack_[first - 1];
  if (target.kind != Kind::kDict) return false;
  const bool root = first == 1;
  for (std::size_t i = first; i < stack_.size(); i += 2) {
    const Item& key = stack_[i];
    const Item& value = stack_[i + 1];
    if (!usable_key(key.kind)) return false;
    if (!note_child(target, key) || !note_child(target, value)) return false;
    if (root) {
      if (!file(key, value)) return false;
      continue;
    }
    if (++target.entries > kMaxInnerEntries) return false;
    if (key.kind == Kind::kStr && text_of(key) == watched_) {
      target.watched = value.kind == Kind::kStr    ? WatchedEntry::kText
                       : value.kind == Kind::kNone ? WatchedEntry::kNone
                                                   : WatchedEntry::kOther;
      target.text_at = value.kind == Kind::kStr ? value.text_at : 0;
      target.text_size = value.kind == Kind::kStr ? value.text_size : 0;
    }
  }
  target.end = static_cast<std::uint32_t>(pos_);
  stack_.resize(first);
  return true;
}

bool Scanner::append_from(std::size_t first) {
  if (first == 0 || first - 1 < fence()) return false;
  Item& target = stack_[first - 1];
  if (target.kind != Kind::kList) return false;
  for (std::size_t i = first; i < stack_.size(); ++i) {
    if (!note_child(target, stack_[i])) return false;
  }
  stack_.resize(first);
  return true;
}

[[gnu::always_inline]] inline bool Scanner::memo_put(std::uint64_t index) {
  // Only the numbering a pickler writes (0, 1, 2, ...), each index once.
  if (stack_.size() <= fence() || index != scan.memo.size()) return false;
  const Item& top = stack_.back();
  scan.memo.push_back(is_container(top.kind) ? kContainerEntry : top.start);
  return true;
}

[[gnu::always_inline]] inline bool Scanner::memo_get(std::uint64_t index) {
  if (index >= scan.memo.size() || scan.memo[index] == kContainerEntry) return false;
  const std::uint32_t start = scan.memo[index];
  if (static_cast<std::uint8_t>(data_[start]) == kShortBinUnicode) {
    // Short texts are most of what a catalogue fetches again (its keys): straight to the item.
    const auto size = static_cast<std::uint8_t>(data_[start + std::size_t{1}]);
    Item* item = push(Kind::kStr, start, size);
    if (item == nullptr) return false;
    item->text_at = start + 2;
    item->text_size = size;
    return true;
  }
  return push_scalar(scalar_at(data_, start), start);
}

bool Scanner::run() {
  if (data_.size() >= kContainerEntry) return false;
  // A plain pickler memoizes about one value in every 20 bytes of a catalogue.
  scan.memo.reserve(data_.size() / 16);
  stack_.reserve(64);
  while (true) {
    if (in_frame_ && pos_ == limit_) {
      in_frame_ = false;
      limit_ = data_.size();
    }
    if (pos_ == limit_) return false;
    const std::size_t at = pos_;
    const auto op = static_cast<std::uint8_t>(data_[pos_++]);
    bool ok = true;
    std::size_t first = 0;  // of the items above a MARK
    switch (op) {
      case kProto:
        ok = at == 0 && take(1) && static_cast<std::uint8_t>(data_[pos_ - 1]) <= 5;
        break;
      case kFrame: {
        if (in_frame_ || !take(8)) return false;
        const std::uint64_t n = little_endian(data_.data() + pos_ - 8, 8);
        if (n > data_.size() - pos_) return false;
        in_frame_ = true;
        limit_ = pos_ + static_cast<std::size_t>(n);
        break;
      }
      case kStop:
        return finish();
      case kMark:
        marks_.push_back(stack_.size());
        break;
      case kEmptyDict:
      case kEmptyList: {
        Item* item =
            push(op == kEmptyDict ? Kind::kDict : Kind::kList, static_cast<std::uint32_t>(at));
        ok = item != nullptr;
        if (ok) {
          item->height = 1;
          item->end = static_cast<std::uint32_t>(pos_);
        }
        break;
      }
      case kEmptyTuple:
        ok = tuple_from(stack_.size());
        break;
      case kTuple1:
      case kTuple2:
      case kTuple3: {
        const std::size_t n = op - kTuple1 + 1;
        ok = stack_.size() - fence() >= n && tuple_from(stack_.size() - n);
        break;
      }
      case kTuple:
        ok = pop_mark(first) && tuple_from(first);
        break;
      case kSetItem:
        ok = stack_.size() >= fence() + 3 && set_items_from(stack_.size() - 2);
        break;
      case kSetItems:
        ok = pop_mark(first) && set_items_from(first);
        break;
      case kAppend:
        ok = stack_.size() >= fence() + 2 && append_from(stack_.size() - 1);
        break;
      case kAppends:
        ok = pop_mark(first) && append_from(first);
        break;
      case kBinPut:
        ok = take(1) && memo_put(static_cast<std::uint8_t>(data_[pos_ - 1]));
        break;
      case kLongBinPut:
        ok = take(4) && memo_put(little_endian(data_.data() + pos_ - 4, 4));
        break;
      case kMemoize:
        ok = memo_put(scan.memo.size());
        break;
      case kBinGet:
        ok = take(1) && memo_get(static_cast<std::uint8_t>(data_[pos_ - 1]));
        break;
      case kLongBinGet:
        ok = take(4) && memo_get(little_endian(data_.data() + pos_ - 4, 4));
        break;
      default:
        ok = scalar(at, op);
    }
    if (!ok) return false;
  }
}

// ---- building -----------------------------------------------------------------------------

Value value_of(const Scalar& s) {
  switch (s.kind) {
    case Kind::kNone:
      return Value();
    case Kind::kBool:
      return Value(s.i != 0);
    case Kind::kInt:
      return s.big ? Value(BigInt::from_le_bytes(s.payload)) : Value(s.i);
    case Kind::kFloat:
    case Kind::kNaN:
      return Value(s.d);
    case Kind::kStr:
      return Value(s.payload);
    case Kind::kBytes:
      return Value::bytes(std::string(s.payload));
    default:
      throw LogicError("a scanned stream holds no such scalar");
  }
}

// Makes Values for a replay (scan_replay_internal.h), sharing short texts through `texts`
// when given.
class ValueMaker {
 public:
  using Object = Value;
  ValueMaker(std::string_view data, ScannedTexts* texts) : data_(data), texts_(texts) {}

  Value scalar(const Scalar& s) {
    if (texts_ != nullptr && (s.kind == Kind::kStr || s.kind == Kind::kBytes) &&
        s.payload.size() <= ScannedTexts::kMaxLength) {
      return texts_->get(s.payload, s.kind == Kind::kBytes);
    }
    return value_of(s);
  }
  Value fetched(std::uint32_t at) { return scalar(scalar_at(data_, at)); }
  static Value dict() { return Value::new_dict(); }
  static Value list() { return Value::new_list(); }
  static Value tuple(Value* items, std::size_t n) {
    return Value::new_tuple(
        std::vector<Value>(std::make_move_iterator(items), std::make_move_iterator(items + n)));
  }
  static void set_items(Value& target, Value* kv, std::size_t n) {
    Dict& d = target.as_dict();
    for (std::size_t i = 0; i < n; i += 2) d.set(std::move(kv[i]), std::move(kv[i + 1]));
  }
  static void append(Value& target, Value* items, std::size_t n) {
    List& l = target.as_list();
    for (std::size_t i = 0; i < n; ++i) l.push_back(std::move(items[i]));
  }

 private:
  std::string_view data_;
  ScannedTexts* texts_;
};

}  // namespace

std::optional<DictOfDictsScan> scan_dict_of_dicts(std::string_view data, std::string_view watched,
                                                  const LoadLimits& limits) noexcept {
  try {
    Scanner scanner(data, watched, limits);
    if (!scanner.run()) return std::nullopt;
    return std::move(scanner.scan);
  } catch (const std::bad_alloc&) {
    return std::nullopt;  // loads() then reports it as its own error
  }
}

Value scanned_key(std::string_view data, const ScannedEntry& entry) {
  return value_of(scalar_at(data, entry.key_at));
}

Value ScannedTexts::get(std::string_view text, bool bytes) {
  std::unordered_map<std::string_view, Value>& kept = bytes ? bytes_ : str_;
  if (auto it = kept.find(text); it != kept.end()) return it->second;
  Value made = bytes ? Value::bytes(std::string(text)) : Value(text);
  if (str_.size() + bytes_.size() < kMaxKept) kept.emplace(text, made);
  return made;
}

struct ScannedBatch::Scope {
  detail::LoadArena::Scope arena;
};

ScannedBatch::ScannedBatch() : scope_(std::make_unique<Scope>()) {}

ScannedBatch::~ScannedBatch() = default;

Value build_scanned(std::string_view data, const DictOfDictsScan& scan, const ScannedEntry& entry,
                    ScannedTexts* texts) {
  ValueMaker maker(data, texts);
  return scanned::Replay<ValueMaker>(data, scan, maker).run(entry);
}

}  // namespace siteshelper::utils::pickle
