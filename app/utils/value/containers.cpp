// List, Dict and Set, and the open-addressing index that Dict and Set share.
#include <algorithm>
#include <bit>
#include <limits>
#include <new>
#include <stdexcept>

#include "app/utils/value/hash_internal.h"
#include "app/utils/value/node_internal.h"
#include "app/utils/value/value.h"

namespace siteshelper::utils {

using detail::Node;
using detail::StrNode;
using detail::throw_unhashable;

namespace {

// Dicts and sets up to this size have no index and are searched linearly.
constexpr std::size_t kLinearMax = 8;
constexpr std::size_t kNotFound = Dict::npos;

inline bool keys_equal(const Value& a, const Value& b) {
  // The common case first: the same key object (keys shared through a pickle memo), or
  // two texts.
  Node* na = ValueAccess::node(a);
  Node* nb = ValueAccess::node(b);
  if (na != nullptr && na == nb) return true;
  if (a.is_str() && b.is_str()) {
    return static_cast<const StrNode*>(na)->text == static_cast<const StrNode*>(nb)->text;
  }
  if (a.is_str() || b.is_str()) return false;
  return a == b;
}

// Where a hash lands in the index and its tag there, mixed with a seed chosen per process:
// Python's hashes of numbers are fixed (n and n + k * (2**61 - 1) hash alike), and without
// the seed a stream could pick keys whose hashes differ yet all land in one run of slots.
std::uint64_t spread(std::size_t h) {
  std::uint64_t x = static_cast<std::uint64_t>(h) ^ detail::index_seed();
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

// Keys one lookup may meet that have the hash sought (as far as the 32-bit tag tells) and
// yet differ from the key. Hashes that differ share a tag once in 2**32 steps, so only keys
// made to have one hash come near this; each further one would make building the container
// quadratic in their number.
constexpr int kMaxSameHash = 100;

[[noreturn, gnu::cold]] void throw_collisions() {
  throw HashCollisionError("more than " + std::to_string(kMaxSameHash) +
                           " keys of one dict or set have the same hash (keys chosen to "
                           "collide, such as integers that differ by multiples of 2**61 - 1)");
}

// Finds the slot of `key` or the empty slot where it would go. Bounded lookups refuse keys
// that collide on purpose (see kMaxSameHash); text keys, whose hash is seeded, need not.
template <bool kBounded = true, typename Match>
std::size_t probe(const detail::SlotIndex& index, std::size_t hash, Match match) {
  std::size_t mask = index.size() - 1;
  std::uint64_t s = spread(hash);
  auto tag = static_cast<std::uint32_t>(s >> 32);
  std::size_t i = static_cast<std::size_t>(s) & mask;
  int same_hash = 0;
  while (true) {
    std::uint64_t slot = index[i];
    if (slot == 0) return i;
    if (static_cast<std::uint32_t>(slot >> 32) == tag) {
      if (match(static_cast<std::size_t>(static_cast<std::uint32_t>(slot)) - 1)) return i;
      if constexpr (kBounded) {
        if (++same_hash > kMaxSameHash) throw_collisions();
      }
    }
    i = (i + 1) & mask;
  }
}

// The empty slot where a key known to be absent goes.
std::size_t free_slot(const detail::SlotIndex& index, std::size_t hash) {
  std::size_t mask = index.size() - 1;
  std::size_t i = static_cast<std::size_t>(spread(hash)) & mask;
  while (index[i] != 0) i = (i + 1) & mask;
  return i;
}

std::uint64_t make_slot(std::size_t hash, std::size_t pos) {
  auto tag = static_cast<std::uint32_t>(spread(hash) >> 32);
  return (std::uint64_t{tag} << 32) | static_cast<std::uint64_t>(pos + 1);
}

std::size_t index_size_for(std::size_t n) {
  return std::bit_ceil(std::max<std::size_t>(16, n * 2));
}

// Builds an index for `items` with room for `capacity` of them.
template <typename Items, typename KeyOf>
void rebuild(detail::SlotIndex& index, const Items& items, KeyOf key_of, std::size_t capacity = 0) {
  index.assign(index_size_for(std::max(items.size(), capacity)));
  for (std::size_t pos = 0; pos < items.size(); ++pos) {
    std::size_t h = key_of(items[pos]).hash();
    index[free_slot(index, h)] = make_slot(h, pos);
  }
}

}  // namespace

// ---- List --------------------------------------------------------------------------------

List::List(std::string_view class_name, bool tuple) : Node(tuple ? Type::kTuple : Type::kList) {
  if (tuple) {
    hash_ = detail::kUnhashable;
  } else {
    class_name_ = detail::intern_class_name(class_name);
  }
}

void List::require_mutable() const {
  if (is_tuple()) throw TypeError("'tuple' object does not support item assignment");
}

Value& List::operator[](std::size_t i) {
  require_mutable();
  return items_[i];
}

const Value& List::at(std::size_t i) const {
  if (i >= items_.size()) {
    throw KeyError("index " + std::to_string(i) + " out of range for a list of " +
                   std::to_string(items_.size()));
  }
  return items_[i];
}

void List::push_back(Value v) {
  require_mutable();
  append(v);
}

// Insertions go through ValueAccess::grow and raw moves, not the vector's own growth, which
// would turn the borrowed references of a loaded container into counted ones.
void List::append(Value& v) {
  ValueAccess::grow(items_, items_.size() + 1);
  items_.emplace_back(ValueAccess::raw(v));
  ValueAccess::settle(this, items_.back());
}

void List::reserve(std::size_t n) { ValueAccess::grow(items_, n, true); }

void List::clear() {
  require_mutable();
  items_.clear();
}

// ---- Dict --------------------------------------------------------------------------------

Dict::Dict(std::string_view class_name)
    : Node(Type::kDict), class_name_(detail::intern_class_name(class_name)) {}

std::size_t Dict::locate(const Value& key, std::size_t hash) const {
  if (index_.empty()) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (keys_equal(entries_[i].key, key)) return i;
    }
    return kNotFound;
  }
  std::size_t slot =
      probe(index_, hash, [&](std::size_t pos) { return keys_equal(entries_[pos].key, key); });
  std::uint64_t s = index_[slot];
  return s == 0 ? kNotFound : static_cast<std::uint32_t>(s) - 1;
}

std::size_t Dict::locate(std::string_view text_key) const noexcept {
  if (index_.empty()) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const std::string* k = entries_[i].key.str_ptr();
      if (k != nullptr && *k == text_key) return i;
    }
    return kNotFound;
  }
  std::size_t slot = probe<false>(index_, detail::text_hash(text_key), [&](std::size_t pos) {
    const std::string* k = entries_[pos].key.str_ptr();
    return k != nullptr && *k == text_key;
  });
  std::uint64_t s = index_[slot];
  return s == 0 ? kNotFound : static_cast<std::uint32_t>(s) - 1;
}

void Dict::rebuild_index() {
  if (entries_.size() <= kLinearMax) {
    index_.clear();
    return;
  }
  rebuild(index_, entries_, [](const Entry& e) -> const Value& { return e.key; });
}

void Dict::set(Value key, Value value) { set_from(key, value); }

namespace {

// Puts v's reference into slot in place of the one there (released on return).
void replace_slot(const Node* container, Value& slot, Value& v) {
  Value old(ValueAccess::raw(slot));
  new (&slot) Value(ValueAccess::raw(v));
  ValueAccess::settle(container, slot);
}

}  // namespace

void Dict::set_from(Value& key, Value& value) {
  auto append_entry = [&] {
    ValueAccess::grow(entries_, entries_.size() + 1);
    ValueAccess::emplace(entries_, key, value);
    ValueAccess::settle(this, entries_.back().key);
    ValueAccess::settle(this, entries_.back().value);
  };
  if (index_.empty()) {
    // Small dicts are searched linearly and need no hash until they outgrow that.
    if (!key.is_hashable()) throw_unhashable(key);
    for (Entry& e : entries_) {
      if (keys_equal(e.key, key)) {
        replace_slot(this, e.value, value);
        return;
      }
    }
    append_entry();
    if (entries_.size() > kLinearMax) rebuild_index();
    return;
  }
  std::size_t h = key.hash();  // TypeError for an unhashable key
  std::size_t pos = locate(key, h);
  if (pos != kNotFound) {
    replace_slot(this, entries_[pos].value, value);
    return;
  }
  if (entries_.size() >= std::numeric_limits<std::uint32_t>::max() - 1) {
    throw std::length_error("dict too large");
  }
  append_entry();
  if (entries_.size() * 2 > index_.size()) {
    rebuild_index();
    return;
  }
  std::size_t slot = free_slot(index_, h);
  index_[slot] = make_slot(h, entries_.size() - 1);
}

Value* Dict::find(const Value& key) {
  std::size_t pos = locate(key, key.hash());
  return pos == kNotFound ? nullptr : &entries_[pos].value;
}

const Value* Dict::find(const Value& key) const { return const_cast<Dict*>(this)->find(key); }

Value* Dict::find(std::string_view text_key) noexcept {
  std::size_t pos = locate(text_key);
  return pos == kNotFound ? nullptr : &entries_[pos].value;
}

const Value* Dict::find(std::string_view text_key) const noexcept {
  return const_cast<Dict*>(this)->find(text_key);
}

Value& Dict::at(const Value& key) {
  if (Value* v = find(key)) return *v;
  throw KeyError(key.repr(200));
}

const Value& Dict::at(const Value& key) const { return const_cast<Dict*>(this)->at(key); }

Value& Dict::at(std::string_view text_key) {
  if (Value* v = find(text_key)) return *v;
  throw KeyError(Value(text_key).repr(200));
}

const Value& Dict::at(std::string_view text_key) const {
  return const_cast<Dict*>(this)->at(text_key);
}

Value Dict::value(const Value& key, Value fallback) const {
  if (const Value* v = find(key)) return *v;
  return fallback;
}

Value Dict::value(std::string_view text_key, Value fallback) const {
  if (const Value* v = find(text_key)) return *v;
  return fallback;
}

bool Dict::erase(const Value& key) {
  std::size_t pos = locate(key, key.hash());
  if (pos == kNotFound) return false;
  // Later entries move up as they are (see List::append); the erased one goes last.
  Value gone_key(ValueAccess::raw(entries_[pos].key));
  Value gone_value(ValueAccess::raw(entries_[pos].value));
  for (std::size_t i = pos; i + 1 < entries_.size(); ++i) {
    new (&entries_[i].key) Value(ValueAccess::raw(entries_[i + 1].key));
    new (&entries_[i].value) Value(ValueAccess::raw(entries_[i + 1].value));
  }
  entries_.pop_back();
  rebuild_index();
  return true;
}

void Dict::reserve(std::size_t n) {
  ValueAccess::grow(entries_, n, true);
  // A dict that will outgrow linear search gets its whole index now, so that filling it
  // hashes every key once instead of again at each rebuild on the way.
  if (n > kLinearMax && index_.size() < index_size_for(n)) {
    rebuild(
        index_, entries_, [](const Entry& e) -> const Value& { return e.key; }, n);
  }
}

void Dict::clear() {
  entries_.clear();
  index_.clear();
}

// ---- Set ---------------------------------------------------------------------------------

Set::Set(bool frozen) : Node(frozen ? Type::kFrozenSet : Type::kSet) {}

std::size_t Set::locate(const Value& item, std::size_t hash) const {
  if (index_.empty()) {
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (keys_equal(items_[i], item)) return i;
    }
    return kNotFound;
  }
  std::size_t slot =
      probe(index_, hash, [&](std::size_t pos) { return keys_equal(items_[pos], item); });
  std::uint64_t s = index_[slot];
  return s == 0 ? kNotFound : static_cast<std::uint32_t>(s) - 1;
}

void Set::rebuild_index() {
  if (items_.size() <= kLinearMax) {
    index_.clear();
    return;
  }
  rebuild(index_, items_, [](const Value& v) -> const Value& { return v; });
}

bool Set::add(Value item) {
  if (is_frozen()) throw TypeError("'frozenset' object has no attribute 'add'");
  return add_from(item);
}

bool Set::add_from(Value& item) {
  auto append_item = [&] {
    ValueAccess::grow(items_, items_.size() + 1);
    items_.emplace_back(ValueAccess::raw(item));
    ValueAccess::settle(this, items_.back());
  };
  if (index_.empty()) {
    if (!item.is_hashable()) throw_unhashable(item);
    for (const Value& v : items_) {
      if (keys_equal(v, item)) return false;
    }
    append_item();
    if (items_.size() > kLinearMax) rebuild_index();
    return true;
  }
  std::size_t h = item.hash();
  if (locate(item, h) != kNotFound) return false;
  if (items_.size() >= std::numeric_limits<std::uint32_t>::max() - 1) {
    throw std::length_error("set too large");
  }
  append_item();
  if (items_.size() * 2 > index_.size()) {
    rebuild_index();
    return true;
  }
  std::size_t slot = free_slot(index_, h);
  index_[slot] = make_slot(h, items_.size() - 1);
  return true;
}

bool Set::contains(const Value& item) const { return locate(item, item.hash()) != kNotFound; }

void Set::reserve(std::size_t n) { ValueAccess::grow(items_, n, true); }

}  // namespace siteshelper::utils
