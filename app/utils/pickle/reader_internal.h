// The reader's state and the declarations its sources share: the loop and the stack
// (reader.cpp), numbers and text (literals.cpp), allow-listed names and calls (calls.cpp)
// and the checks when the stream ends (checks.cpp).
#ifndef SITESHELPER_UTILS_PICKLE_READER_INTERNAL_H_
#define SITESHELPER_UTILS_PICKLE_READER_INTERNAL_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/utils/expansion_budget.h"
#include "app/utils/pickle/memo_internal.h"
#include "app/utils/pickle/opcodes_internal.h"
#include "app/utils/pickle/pickle.h"
#include "app/utils/value/node_internal.h"
#include "app/utils/value/value.h"

namespace siteshelper::utils::pickle::internal {

using detail::BigIntNode;
using detail::Node;
using detail::StrNode;

constexpr int kHighestProtocol = 5;
// Heights are kept in 16 bits; deeper limits are clamped to this.
constexpr std::size_t kMaxTrackedDepth = 65000;

// What the reader knows of a value on its stack or in its memo (Item::flags).
constexpr std::uint8_t kTainted = 1;  // holds a YAML metadata object somewhere inside
constexpr std::uint8_t kMeta = 2;     // is a YAML metadata object (kept only until dropped)
constexpr std::uint8_t kToken = 4;    // is a name token; Item::token is its table index

inline bool is_container(const Node* n) { return n != nullptr && n->type >= Type::kList; }

// What a text, byte string or big int counts for in the expansion budget.
inline std::uint64_t content_bytes(const Node* n) {
  if (n->type == Type::kInt) {
    return Expansion::big_int_bytes(static_cast<const BigIntNode*>(n)->value.bit_length());
  }
  return static_cast<const StrNode*>(n)->text.size();
}

inline std::string quote(std::string_view s) { return Value(s).repr(120); }

inline std::string count(std::uint64_t n, const char* noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// ---- text checks --------------------------------------------------------------------------

inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

class Reader {
 public:
  Reader(std::string_view data, const LoadLimits& limits)
      : data_(data),
        limit_(data.size()),
        limits_(limits),
        max_depth_(std::min(limits.max_depth, kMaxTrackedDepth)) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  Value run();

 private:
  // -- errors and the cursor
  [[noreturn, gnu::cold, gnu::noinline]] void fail(const std::string& reason) const {
    throw PickleError(op_pos_, std::string(opcode_name(op_)), reason);
  }
  [[noreturn, gnu::cold, gnu::noinline]] void fail_expansion(ExpansionLimit which) const {
    std::uint64_t limit = which == ExpansionLimit::kValues ? limits_.expansion.max_values
                                                           : limits_.expansion.max_bytes;
    fail(ExpansionError(which, limit, {}).reason());
  }
  [[noreturn, gnu::cold, gnu::noinline]] void fail_short(std::uint64_t n) const {
    if (in_frame_ && n <= data_.size() - pos_) fail("the argument runs past the end of its frame");
    fail("the stream ends early: " + count(n, "byte") + " needed, " +
         std::to_string(limit_ - pos_) + " left");
  }
  const char* take(std::uint64_t n) {
    if (n > limit_ - pos_) [[unlikely]] {
      fail_short(n);
    }
    const char* p = data_.data() + pos_;
    pos_ += n;
    return p;
  }
  std::uint8_t u8() { return static_cast<std::uint8_t>(*take(1)); }
  template <typename T>
  T little(std::size_t n) {
    const auto* p = reinterpret_cast<const unsigned char*>(take(n));
    T v = 0;
    for (std::size_t i = n; i-- > 0;) v = static_cast<T>((v << 8) | p[i]);
    return v;
  }
  std::string_view line();
  std::string_view counted(std::uint64_t n) { return {take(n), n}; }

  // -- the stack
  std::size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }
  void truncate(std::size_t size) {
    stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(size), stack_.end());
  }
  void push(Value v, bool buildable = false) { push(Item(std::move(v), buildable)); }
  // A container just made: height 1 until it has children.
  void push_container(Value v, bool buildable = false) {
    Item item(std::move(v), buildable);
    item.height = 1;
    push(std::move(item));
  }
  void push(Item item) {
    ValueAccess::borrow(item.value);
    const Value& v = item.value;
    if (++values_built_ > limits_.max_values) [[unlikely]] {
      fail("more than " + std::to_string(limits_.max_values) + " values");
    }
    if (Node* n = ValueAccess::node(v); n != nullptr && !is_container(n)) {
      bytes_built_ += content_bytes(n);  // cannot wrap: each part is in memory already
      if (bytes_built_ > limits_.expansion.max_bytes) [[unlikely]] {
        fail_expansion(ExpansionLimit::kBytes);
      }
    }
    stack_.push_back(std::move(item));
  }
  Item& top() {
    if (stack_.size() <= fence()) [[unlikely]] {
      fail(empty_stack_reason());
    }
    return stack_.back();
  }
  Item pop_item() {
    if (stack_.size() <= fence()) [[unlikely]] {
      fail(empty_stack_reason());
    }
    Item item = std::move(stack_.back());
    stack_.pop_back();
    return item;
  }
  Value pop() { return pop_item().value; }
  std::string empty_stack_reason() const {
    return marks_.empty() ? "the stack is empty" : "no value above the MARK";
  }
  std::size_t pop_mark() {
    if (marks_.empty()) fail("no MARK to close");
    std::size_t m = marks_.back();
    marks_.pop_back();
    return m;
  }
  // The values from stack_[first] on, taken off the stack, and what a container made of
  // them is to know (its height and taint; a name among them is refused).
  struct Children {
    std::vector<Value> values;
    Item scratch;  // flags and height of the container they go into
  };
  Children take_from(std::size_t first) {
    Children c;
    c.scratch.height = 1;
    c.values.reserve(stack_.size() - first);
    for (std::size_t i = first; i < stack_.size(); ++i) {
      note_child(c.scratch, stack_[i]);
      c.values.emplace_back(ValueAccess::raw(stack_[i].value));
    }
    truncate(first);
    return c;
  }
  Children pop_to_mark() { return take_from(pop_mark()); }
  Children pop_n(std::size_t n) {
    if (stack_.size() - fence() < n) {
      fail(count(n, "value") + " needed above the " +
           std::string(marks_.empty() ? "bottom of the stack" : "MARK"));
    }
    return take_from(stack_.size() - n);
  }

  // -- building
  void note_child(Item& parent, const Item& child);
  void check_key(const Item& key, const char* what);
  void check_key(const Value& key, const char* what);
  Item make_tuple(Children c);
  Item make_set(const std::vector<Value>& items, Item scratch, bool frozen);
  Item make_list(Children c);
  Item make_dict(Children c);
  void note_immutable(Node* n, const std::vector<Value>& items);
  // str or bytes holding s; short ones are shared through texts_.
  Value text_value(Type t, std::string_view s) {
    if (s.size() <= TextTable::kMaxLength) return texts_.get(t, s);
    return ValueAccess::str_of(t, std::string(s));
  }
  void append_from(std::size_t first);
  void set_items_from(std::size_t first);
  void add_items_from(std::size_t first);
  void note_alias(const Value& v);
  Item memo_get(std::uint64_t index);
  void memo_put(std::uint64_t index);

  // -- opcodes with more to them
  void push_decimal(std::string_view s);
  void load_int_text();
  void load_long_text();
  void load_float_text();
  void load_string_text();
  void load_unicode_text();
  void load_text(std::string_view s);
  void load_ascii(std::string_view s);
  void load_global();
  void load_stack_global();
  void push_name(std::string_view module, std::string_view name);
  struct Call;
  Call pop_call();
  void load_reduce();
  void load_newobj();
  void load_build();
  void load_frame();
  std::uint64_t index_text();
  Value finish();
  void check_shared(const Value& root);
  bool is_meta(const Node* n) const { return n != nullptr && n == ValueAccess::node(meta_); }

  // First, so that it is made before and ends after everything the load builds: every node
  // made during the load comes from this load's arena, which owns them all. The reader's
  // own references are borrowed (see Item), so it goes without releasing any: whatever it
  // leaves behind, cycles included, goes with the arena.
  detail::LoadArena::Scope arena_;
  std::string_view data_;
  std::size_t pos_ = 0;
  std::size_t limit_;  // end of the current frame, or of the data
  bool in_frame_ = false;
  std::size_t op_pos_ = 0;
  std::uint8_t op_ = 0;
  int protocol_ = 0;

  const LoadLimits& limits_;
  std::size_t max_depth_;
  std::size_t values_built_ = 0;
  std::uint64_t bytes_built_ = 0;  // of texts, byte strings and big ints, as pushed
  bool shared_ = false;            // some container was handed out twice

  std::unordered_map<const Node*, std::uint64_t> immutable_size_;  // nested tuples only

  std::vector<Item> stack_;
  std::vector<std::size_t> marks_;
  Memo memo_;
  TextTable texts_;
  Value meta_;  // the stand-in for YAML formatting records, made on first use
  std::unordered_set<const Node*> aliased_nodes_;  // every container handed out twice
};

}  // namespace siteshelper::utils::pickle::internal

#endif  // SITESHELPER_UTILS_PICKLE_READER_INTERNAL_H_
