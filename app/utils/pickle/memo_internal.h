// The two tables of one load that hand out a value built earlier: the memo, indexed by
// the stream, and the short texts met again.
#ifndef SITESHELPER_UTILS_PICKLE_MEMO_INTERNAL_H_
#define SITESHELPER_UTILS_PICKLE_MEMO_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/utils/value/hash_internal.h"
#include "app/utils/value/node_internal.h"
#include "app/utils/value/value.h"

namespace siteshelper::utils::pickle::internal {

using detail::StrNode;

// A value on the reader's stack or in its memo, with what the reader keeps about it while
// loading. The values themselves carry none of it. Height and taint are exact while the
// value is a tree; once a container has been handed out twice they may lag behind (a
// memo entry is not updated when its container grows), and the final walk over the
// finished value (check_shared) measures again.
//
// Every value the reader holds (here, in its memo and in its table of texts) is a borrowed
// reference to a node of the load (see value.h): nothing the reader does with them writes a
// reference count, and its tables go without releasing anything. Items move their values
// as they are.
struct Item {
  Item() = default;
  // v becomes borrowed.
  Item(Value v, bool b) noexcept : value(std::move(v)), buildable(b) { ValueAccess::borrow(value); }
  Item(Item&& o) noexcept
      : value(ValueAccess::raw(o.value)),
        buildable(o.buildable),
        flags(o.flags),
        height(o.height),
        token(o.token) {}
  Item& operator=(Item&& o) noexcept {
    Value old(ValueAccess::raw(value));
    new (&value) Value(ValueAccess::raw(o.value));
    buildable = o.buildable;
    flags = o.flags;
    height = o.height;
    token = o.token;
    return *this;
  }
  // Another borrowed reference with the same scratch; buildable only for the stack's own.
  Item share() const noexcept {
    Item i;
    Value b = ValueAccess::borrowed_copy(value);
    new (&i.value) Value(ValueAccess::raw(b));
    i.flags = flags;
    i.height = height;
    i.token = token;
    return i;
  }
  Value value;
  bool buildable = false;  // made from an allowed class whose BUILD state may follow
  std::uint8_t flags = 0;
  std::uint16_t height = 0;  // containers: 1 + the height of the highest child; else 0
  std::uint16_t token = 0;   // name tokens: the allow-list entry
};

// Index -> value. Picklers number their entries 0, 1, 2...; those live in blocks that are
// added one at a time as the entries come, never sized by an index the stream names (and,
// unlike one growing array, never copied). Every other index goes to a hash map. MEMOIZE
// uses the number of entries, as CPython does.
class Memo {
 public:
  Memo() = default;
  Memo(const Memo&) = delete;
  Memo& operator=(const Memo&) = delete;

  void put(std::uint64_t index, const Item& item) {
    if (index < dense_size_) {
      assign(dense(index), item);
    } else if (index == dense_size_) {
      if (dense_size_ % kBlock == 0) blocks_.push_back(std::make_unique<Item[]>(kBlock));
      assign(dense(dense_size_++), item);
      if (!sparse_.empty()) sparse_.erase(index);
    } else {
      assign(sparse_[index], item);
    }
  }
  const Item* get(std::uint64_t index) const {
    if (index < dense_size_) return &blocks_[index / kBlock][index % kBlock];
    if (sparse_.empty()) return nullptr;
    auto it = sparse_.find(index);
    return it == sparse_.end() ? nullptr : &it->second;
  }
  std::uint64_t size() const { return dense_size_ + sparse_.size(); }

 private:
  static constexpr std::size_t kBlock = 4096;
  Item& dense(std::size_t i) { return blocks_[i / kBlock][i % kBlock]; }
  static void assign(Item& slot, const Item& item) { slot = item.share(); }

  std::vector<std::unique_ptr<Item[]>> blocks_;
  std::size_t dense_size_ = 0;
  std::unordered_map<std::uint64_t, Item> sparse_;
};

// ---- texts met again ----------------------------------------------------------------------

// Short str and bytes values by content, for one load: a text that comes again (a dict key
// in every definition, a value repeated across them) is handed out as another reference to
// the node built the first time. Both types are immutable and compare by content, never by
// identity (Value::is), so the sharing cannot be seen; bytearray is mutable and never
// shared. Every text kept took at least two bytes of the stream, so the table grows no
// faster than the memo may.
class TextTable {
 public:
  static constexpr std::size_t kMaxLength = 64;

  TextTable() = default;
  TextTable(const TextTable&) = delete;
  TextTable& operator=(const TextTable&) = delete;

  // A borrowed reference to the node of type t (kStr or kBytes) holding s, made on first use.
  Value get(Type t, std::string_view s) {
    std::uint64_t hash = t == Type::kStr ? detail::text_hash(s) : detail::bytes_hash(s);
    if ((used_ + 1) * 2 > slots_.size()) grow();
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.node == nullptr) {
        Value made = ValueAccess::str_of(t, std::string(s));
        ValueAccess::borrow(made);
        slot = Slot{hash, static_cast<StrNode*>(ValueAccess::node(made))};
        ++used_;
        return Value(ValueAccess::raw(made));
      } else if (slot.hash != hash || slot.node->type != t || slot.node->text != s) {
        continue;
      }
      return ValueAccess::borrowed_of(slot.node);
    }
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    StrNode* node = nullptr;  // of this load
  };
  void grow() {
    std::vector<Slot> fresh(slots_.empty() ? 1024 : slots_.size() * 2);
    std::size_t mask = fresh.size() - 1;
    for (const Slot& s : slots_) {
      if (s.node == nullptr) continue;
      std::size_t i = s.hash & mask;
      while (fresh[i].node != nullptr) i = (i + 1) & mask;
      fresh[i] = s;
    }
    slots_.swap(fresh);
  }

  std::vector<Slot> slots_;  // a power of two in size, at most half full
  std::size_t used_ = 0;
};

}  // namespace siteshelper::utils::pickle::internal

#endif  // SITESHELPER_UTILS_PICKLE_MEMO_INTERNAL_H_
