// The two tables of one load that hand out a value built earlier: the memo, indexed by
// the stream, and the short texts met again.
#ifndef APP_UTILS_PICKLE_MEMO_INTERNAL_H_
#define APP_UTILS_PICKLE_MEMO_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/utils/value/hash_internal.h"
#include "app/utils/value/node_internal.h"
#include "app/utils/value/value.h"

namespace app::utils::pickle::internal {

using detail::StrNode;

// Index -> value. Picklers number their entries 0, 1, 2...; those live in blocks that are
// added one at a time as the entries come, never sized by an index the stream names (and,
// unlike one growing array, never copied). Every other index goes to a hash map. MEMOIZE
// uses the number of entries, as CPython does.
class Memo {
 public:
  Memo() = default;
  Memo(const Memo&) = delete;
  Memo& operator=(const Memo&) = delete;
  // Nothing read so far has left this thread, so counts drop without locked instructions.
  ~Memo() {
    for (auto& block : blocks_) {
      for (std::size_t i = 0; i < kBlock; ++i) ValueAccess::local_release(block[i]);
    }
  }

  void put(std::uint64_t index, const Value& v) {
    if (index < dense_size_) {
      dense(index) = ValueAccess::local_copy(v);
    } else if (index == dense_size_) {
      if (dense_size_ % kBlock == 0) blocks_.push_back(std::make_unique<Value[]>(kBlock));
      dense(dense_size_++) = ValueAccess::local_copy(v);
      if (!sparse_.empty()) sparse_.erase(index);
    } else {
      sparse_[index] = ValueAccess::local_copy(v);
    }
  }
  const Value* get(std::uint64_t index) const {
    if (index < dense_size_) return &blocks_[index / kBlock][index % kBlock];
    if (sparse_.empty()) return nullptr;
    auto it = sparse_.find(index);
    return it == sparse_.end() ? nullptr : &it->second;
  }
  std::uint64_t size() const { return dense_size_ + sparse_.size(); }

 private:
  static constexpr std::size_t kBlock = 4096;
  Value& dense(std::size_t i) { return blocks_[i / kBlock][i % kBlock]; }

  std::vector<std::unique_ptr<Value[]>> blocks_;
  std::size_t dense_size_ = 0;
  std::unordered_map<std::uint64_t, Value> sparse_;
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
  // Nothing read so far has left this thread, so counts drop without locked instructions.
  ~TextTable() {
    for (Slot& s : slots_) {
      if (s.node == nullptr) continue;
      Value v = ValueAccess::adopt(s.node);
      ValueAccess::local_release(v);
    }
  }

  // A reference to the node of type t (kStr or kBytes) holding s, made on first use.
  Value get(Type t, std::string_view s) {
    std::uint64_t hash = t == Type::kStr ? detail::text_hash(s) : detail::bytes_hash(s);
    if ((used_ + 1) * 2 > slots_.size()) grow();
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.node == nullptr) {
        // The table holds the node's first reference.
        slot = Slot{hash, ValueAccess::make_node<StrNode>(t, std::string(s))};
        ++used_;
      } else if (slot.hash != hash || slot.node->type != t || slot.node->text != s) {
        continue;
      }
      detail::local_add_ref(slot.node);
      return ValueAccess::adopt(slot.node);
    }
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    StrNode* node = nullptr;  // holds one reference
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

}  // namespace app::utils::pickle::internal

#endif  // APP_UTILS_PICKLE_MEMO_INTERNAL_H_
