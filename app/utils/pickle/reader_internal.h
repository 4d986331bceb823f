// The reader's state and the declarations its sources share: the loop and the stack
// (reader.cpp), numbers and text (literals.cpp), allow-listed names and calls (calls.cpp)
// and the checks when the stream ends (checks.cpp).
#ifndef APP_UTILS_PICKLE_READER_INTERNAL_H_
#define APP_UTILS_PICKLE_READER_INTERNAL_H_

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

namespace app::utils::pickle::internal {

using detail::BigIntNode;
using detail::Node;
using detail::StrNode;

constexpr int kHighestProtocol = 5;
// Heights are kept in a 16-bit field of each node; deeper limits are clamped to this.
constexpr std::size_t kMaxTrackedDepth = 65000;

// Reader bits in Node::flags.
constexpr std::uint8_t kAliased = 1;  // a second reference was handed out (memo or DUP)
constexpr std::uint8_t kTainted = 2;  // holds a YAML metadata object somewhere inside
constexpr std::uint8_t kMeta = 4;     // is a YAML metadata object (kept only until dropped)
constexpr std::uint8_t kToken = 8;    // is a name token; Node::height is its table index
constexpr std::uint8_t kOnPath = 16;  // scratch for the final walk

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

struct Item {
  Item() = default;
  Item(Value v, bool b) noexcept : value(std::move(v)), buildable(b) {}
  Value value;
  bool buildable = false;  // made from an allowed class whose BUILD state may follow
};

class Reader {
 public:
  Reader(std::string_view data, const LoadLimits& limits)
      : data_(data),
        limit_(data.size()),
        limits_(limits),
        max_depth_(std::min(limits.max_depth, kMaxTrackedDepth)) {}
  ~Reader() { break_cycles(); }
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
  void push(Value v, bool buildable = false) {
    if (++values_built_ > limits_.max_values) [[unlikely]] {
      fail("more than " + std::to_string(limits_.max_values) + " values");
    }
    if (Node* n = ValueAccess::node(v); n != nullptr && !is_container(n)) {
      bytes_built_ += content_bytes(n);  // cannot wrap: each part is in memory already
      if (bytes_built_ > limits_.expansion.max_bytes) [[unlikely]] {
        fail_expansion(ExpansionLimit::kBytes);
      }
    }
    stack_.emplace_back(std::move(v), buildable);
  }
  Item& top() {
    if (stack_.size() <= fence()) [[unlikely]] {
      fail(empty_stack_reason());
    }
    return stack_.back();
  }
  Value pop() {
    if (stack_.size() <= fence()) [[unlikely]] {
      fail(empty_stack_reason());
    }
    Value v = std::move(stack_.back().value);
    stack_.pop_back();
    return v;
  }
  std::string empty_stack_reason() const {
    return marks_.empty() ? "the stack is empty" : "no value above the MARK";
  }
  std::size_t pop_mark() {
    if (marks_.empty()) fail("no MARK to close");
    std::size_t m = marks_.back();
    marks_.pop_back();
    return m;
  }
  std::vector<Value> pop_to_mark() {
    std::size_t m = pop_mark();
    std::vector<Value> items;
    items.reserve(stack_.size() - m);
    for (std::size_t i = m; i < stack_.size(); ++i) items.push_back(std::move(stack_[i].value));
    truncate(m);
    return items;
  }
  std::vector<Value> pop_n(std::size_t n) {
    if (stack_.size() - fence() < n) {
      fail(count(n, "value") + " needed above the " +
           std::string(marks_.empty() ? "bottom of the stack" : "MARK"));
    }
    std::vector<Value> items;
    items.reserve(n);
    for (std::size_t i = stack_.size() - n; i < stack_.size(); ++i) {
      items.push_back(std::move(stack_[i].value));
    }
    truncate(stack_.size() - n);
    return items;
  }

  // -- building
  void note_child(Node* parent, const Value& child);
  void check_key(const Value& key, const char* what);
  Value make_tuple(std::vector<Value> items);
  Value make_set(std::vector<Value> items, bool frozen);
  Value make_list(std::vector<Value> items);
  Value make_dict(std::vector<Value> items);
  void note_immutable(Node* n, const std::vector<Value>& items);
  // str or bytes holding s; short ones are shared through texts_.
  Value text_value(Type t, std::string_view s) {
    if (s.size() <= TextTable::kMaxLength) return texts_.get(t, s);
    return ValueAccess::str_of(t, std::string(s));
  }
  Value new_container(Value v) {
    Node* n = ValueAccess::node(v);
    n->height = 1;
    return v;
  }
  void append_from(std::size_t first);
  void set_items_from(std::size_t first);
  void add_items_from(std::size_t first);
  void note_alias(const Value& v);
  Value memo_get(std::uint64_t index);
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
  void break_cycles();

  // First, so that it is made before and ends after everything the load builds: every node
  // made during the load comes from this load's arena.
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

  bool succeeded_ = false;
  std::unordered_set<const Node*> reachable_;                      // from the result, when shared_
  std::unordered_map<const Node*, std::uint64_t> immutable_size_;  // nested tuples only

  std::vector<Item> stack_;
  std::vector<std::size_t> marks_;
  Memo memo_;
  TextTable texts_;
  Value meta_;                  // the stand-in for YAML formatting records, made on first use
  std::vector<Value> aliased_;  // every container handed out twice (see break_cycles)
};

}  // namespace app::utils::pickle::internal

#endif  // APP_UTILS_PICKLE_READER_INTERNAL_H_
