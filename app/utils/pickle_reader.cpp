// The data-only pickle reader.
//
// One pass over the stream with an explicit value stack, a mark stack and a memo; nothing
// recurses with the input. Values are built directly as Values. Names go through the
// allow-list in pickle_names.cpp and become tokens that only REDUCE and NEWOBJ consume.
//
// Sharing, cycles and limits: the memo hands out the same object again, as in CPython.
// While no container has been handed out twice (through the memo or DUP), the value is a
// tree, and the nesting height of each container is kept up to date as children are added.
// Once one has, the finished value is walked once more (iteratively) to find cycles, the
// true height and the size with shared parts counted each time; a cyclic value is refused
// and its cycles are broken before the error leaves, so nothing leaks.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "app/utils/pickle.h"
#include "app/utils/pickle_internal.h"
#include "app/utils/value_internal.h"

namespace app::utils::pickle {

PickleError::PickleError(std::size_t offset, std::string opcode, std::string reason)
    : std::runtime_error("pickle stream refused at byte " + std::to_string(offset) +
                         (opcode.empty() ? std::string() : " (" + opcode + ")") + ": " + reason),
      offset_(offset),
      opcode_(std::move(opcode)),
      reason_(std::move(reason)) {}

namespace {

using namespace internal;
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

bool is_container(const Node* n) { return n != nullptr && n->type >= Type::kList; }

std::string quote(std::string_view s) { return Value(s).repr(120); }

std::string count(std::uint64_t n, const char* noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// ---- text checks --------------------------------------------------------------------------

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ---- the memo -----------------------------------------------------------------------------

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
  template <typename F>
  void for_each(F f) const {
    for (std::size_t i = 0; i < dense_size_; ++i) f(blocks_[i / kBlock][i % kBlock]);
    for (const auto& [index, v] : sparse_) f(v);
  }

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
        slot = Slot{hash, new StrNode(t, std::string(s))};  // the table's reference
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

// ---- the reader ---------------------------------------------------------------------------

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
  bool shared_ = false;  // some container was handed out twice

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

std::string_view Reader::line() {
  const char* start = data_.data() + pos_;
  const void* nl = std::memchr(start, '\n', limit_ - pos_);
  if (nl == nullptr) {
    fail(in_frame_ ? "the line runs past the end of its frame" : "the stream ends inside a line");
  }
  std::size_t n = static_cast<const char*>(nl) - start;
  pos_ += n + 1;
  return {start, n};
}

// Records that `child` now sits inside `parent`: refuses names, carries the metadata taint
// upwards and keeps the parent's height.
void Reader::note_child(Node* parent, const Value& child) {
  Node* c = ValueAccess::node(child);
  if (c == nullptr) return;
  if (c->flags & kToken) {
    fail("the name " + quote(static_cast<StrNode*>(c)->text) + " is used as a value");
  }
  if (c->flags & (kTainted | kMeta)) parent->flags |= kTainted;
  if (is_container(c) && c->height >= parent->height) {
    if (c->height >= max_depth_) {
      fail("containers nested deeper than " + std::to_string(max_depth_) + " levels");
    }
    parent->height = static_cast<std::uint16_t>(c->height + 1);
  }
}

void Reader::check_key(const Value& key, const char* what) {
  if (key.is_str()) return;  // the common case: text is hashable and never a name token
  Node* n = ValueAccess::node(key);
  if (n != nullptr && (n->flags & kToken)) {
    fail("the name " + quote(static_cast<StrNode*>(n)->text) + " is used as a value");
  }
  if (!key.is_hashable())
    fail(std::string(what) + " of type " + key.type_name() + " is unhashable");
  if (key.is_float() && std::isnan(key.as_float())) {
    fail(std::string(what) + " is NaN, which can never be found again");
  }
}

// Tuples and frozensets are compared by value when used as keys, so their size with
// shared parts counted each time is bounded as they are built: a tuple that repeats one
// part at every level would otherwise make one comparison take for ever.
void Reader::note_immutable(Node* n, const std::vector<Value>& items) {
  std::uint64_t size = 1;
  bool nested = false;
  for (const Value& v : items) {
    note_child(n, v);
    Node* c = ValueAccess::node(v);
    if (c != nullptr && (c->type == Type::kTuple || c->type == Type::kFrozenSet)) {
      nested = true;
      auto it = immutable_size_.find(c);
      std::uint64_t child =
          it != immutable_size_.end()
              ? it->second
              : 1 + (c->type == Type::kTuple ? ValueAccess::items(*static_cast<List*>(c)).size()
                                             : ValueAccess::items(*static_cast<Set*>(c)).size());
      size += child;
    } else {
      size += 1;
    }
    if (size > limits_.max_expanded) {
      fail("a tuple or frozenset that would hold more than " +
           std::to_string(limits_.max_expanded) + " values if its shared parts were copied");
    }
  }
  if (nested) immutable_size_[n] = size;
}

Value Reader::make_tuple(std::vector<Value> items) {
  Value t = ValueAccess::tuple(std::move(items));
  Node* n = ValueAccess::node(t);
  n->height = 1;
  note_immutable(n, ValueAccess::items(*static_cast<List*>(n)));
  return t;
}

Value Reader::make_set(std::vector<Value> items, bool frozen) {
  for (const Value& v : items) check_key(v, "a set element");
  Value s = frozen ? ValueAccess::frozenset(std::move(items)) : Value::new_set();
  Node* n = ValueAccess::node(s);
  n->height = 1;
  if (frozen) {
    note_immutable(n, ValueAccess::items(*static_cast<Set*>(n)));
    return s;
  }
  Set& set = s.as_set();
  set.reserve(items.size());
  for (Value& v : items) {
    note_child(n, v);
    set.add(std::move(v));
  }
  return s;
}

Value Reader::make_list(std::vector<Value> items) {
  Value l = new_container(ValueAccess::new_list(detail::empty_class_name()));
  Node* n = ValueAccess::node(l);
  for (const Value& v : items) note_child(n, v);
  ValueAccess::items(*static_cast<List*>(n)) = std::move(items);
  return l;
}

Value Reader::make_dict(std::vector<Value> items) {
  if (items.size() % 2 != 0) fail("an odd number of items: a key lacks its value");
  Value d = new_container(ValueAccess::new_dict(detail::empty_class_name()));
  Node* n = ValueAccess::node(d);
  Dict& dict = *static_cast<Dict*>(n);
  dict.reserve(items.size() / 2);
  for (std::size_t i = 0; i < items.size(); i += 2) {
    check_key(items[i], "a dict key");
    note_child(n, items[i]);
    note_child(n, items[i + 1]);
    dict.set(std::move(items[i]), std::move(items[i + 1]));
  }
  return d;
}

// Room for `more` items, growing at least twofold: protocols 0 and 1 add items one APPEND
// or SETITEM at a time, and growing by exactly one each time would copy for ever.
template <typename T>
void reserve_more(std::vector<T>& v, std::size_t more) {
  std::size_t need = v.size() + more;
  if (need > v.capacity()) v.reserve(std::max(need, 2 * v.capacity()));
}

// APPEND(S): the items from stack_[first] on go into the list just below them.
void Reader::append_from(std::size_t first) {
  if (first == 0 || first - 1 < (marks_.empty() ? 0 : marks_.back())) {
    fail("no list below the items to append");
  }
  Value& target = stack_[first - 1].value;
  if (!target.is_list()) fail("cannot append to a value of type " + target.type_name());
  Node* n = ValueAccess::node(target);
  std::vector<Value>& items = ValueAccess::items(*static_cast<List*>(n));
  reserve_more(items, stack_.size() - first);
  for (std::size_t i = first; i < stack_.size(); ++i) {
    note_child(n, stack_[i].value);
    items.push_back(std::move(stack_[i].value));
  }
  truncate(first);
}

void Reader::set_items_from(std::size_t first) {
  if (first == 0 || first - 1 < (marks_.empty() ? 0 : marks_.back())) {
    fail("no dict below the items to set");
  }
  if ((stack_.size() - first) % 2 != 0) fail("an odd number of items: a key lacks its value");
  Value& target = stack_[first - 1].value;
  if (!target.is_dict()) fail("cannot set items in a value of type " + target.type_name());
  Node* n = ValueAccess::node(target);
  if (n->flags & kMeta) fail("cannot set items in a YAML metadata object");
  Dict& d = *static_cast<Dict*>(n);
  reserve_more(ValueAccess::entries(d), (stack_.size() - first) / 2);
  for (std::size_t i = first; i < stack_.size(); i += 2) {
    check_key(stack_[i].value, "a dict key");
    note_child(n, stack_[i].value);
    note_child(n, stack_[i + 1].value);
    d.set(std::move(stack_[i].value), std::move(stack_[i + 1].value));
  }
  truncate(first);
}

void Reader::add_items_from(std::size_t first) {
  if (first == 0 || first - 1 < (marks_.empty() ? 0 : marks_.back())) {
    fail("no set below the items to add");
  }
  Value& target = stack_[first - 1].value;
  if (!target.is_set()) fail("cannot add items to a value of type " + target.type_name());
  Node* n = ValueAccess::node(target);
  Set& s = target.as_set();
  reserve_more(ValueAccess::items(s), stack_.size() - first);
  for (std::size_t i = first; i < stack_.size(); ++i) {
    check_key(stack_[i].value, "a set element");
    note_child(n, stack_[i].value);
    s.add(std::move(stack_[i].value));
  }
  truncate(first);
}

// A container handed out a second time: the value may now share parts or hold cycles.
void Reader::note_alias(const Value& v) {
  Node* n = ValueAccess::node(v);
  if (!is_container(n) || (n->flags & (kMeta | kAliased))) return;
  n->flags |= kAliased;
  shared_ = true;
  aliased_.push_back(ValueAccess::local_copy(v));
}

Value Reader::memo_get(std::uint64_t index) {
  const Value* v = memo_.get(index);
  if (v == nullptr) fail("the memo has no entry " + std::to_string(index));
  note_alias(*v);
  return ValueAccess::local_copy(*v);
}

void Reader::memo_put(std::uint64_t index) { memo_.put(index, top().value); }

std::uint64_t Reader::index_text() {
  std::string_view s = line();
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (!all_digits(s) || ec != std::errc() || end != s.data() + s.size()) {
    fail(quote(s) + " is not a memo index (a decimal number below 2**64)");
  }
  return v;
}

// ---- numbers and text ---------------------------------------------------------------------

// INT and LONG take a plain decimal: an optional '-', then no leading zeros. CPython's C
// reader would also take "010" (as 8), "0x1f" and "1_000", which Python itself refuses.
bool plain_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  return all_digits(s) && (s.size() == 1 || s.front() != '0');
}

void Reader::push_decimal(std::string_view s) {
  if (!plain_decimal(s)) fail(quote(s) + " is not a decimal integer");
  std::size_t digits = s.size() - (s.front() == '-' ? 1 : 0);
  if (digits > limits_.max_int_digits) {
    fail("an integer of " + std::to_string(digits) + " digits, more than " +
         std::to_string(limits_.max_int_digits));
  }
  std::int64_t small = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), small);
  if (ec == std::errc() && end == s.data() + s.size()) {
    push(Value(small));
  } else {
    push(Value(*BigInt::from_decimal(s)));
  }
}

void Reader::load_int_text() {
  std::string_view s = line();
  if (s == "00" || s == "01") {  // how protocol 0 writes False and True
    push(Value(s == "01"));
    return;
  }
  push_decimal(s);
}

void Reader::load_long_text() {
  std::string_view s = line();
  if (!s.empty() && s.back() == 'L') s.remove_suffix(1);  // Python 2 wrote "123L"
  push_decimal(s);
}

// FLOAT takes what repr() writes: [-]digits[.digits][e[+-]digits], or inf/nan. Parsed with
// from_chars, so the locale plays no part. Overflow is refused, as CPython's C reader does.
void Reader::load_float_text() {
  std::string_view s = line();
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body.front() == '-' || body.front() == '+')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  std::string lower(body);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  if (lower == "inf" || lower == "infinity" || lower == "nan") {
    double d = lower == "nan" ? std::numeric_limits<double>::quiet_NaN()
                              : std::numeric_limits<double>::infinity();
    push(Value(negative ? -d : d));
    return;
  }
  // Grammar check first: from_chars alone would take "1e5junk" up to the junk.
  std::size_t i = 0, mantissa_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
  }
  bool ok = mantissa_digits > 0;
  bool negative_exponent = false;
  if (ok && i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) negative_exponent = body[i++] == '-';
    std::size_t exp_start = i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
    ok = i > exp_start;
  }
  if (!ok || i != body.size()) fail(quote(s) + " is not a float");
  double d = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
  if (ec == std::errc::result_out_of_range) {
    bool zero_mantissa = body.find_first_not_of("0.") >= body.find_first_of("eE");
    if (!negative_exponent && !zero_mantissa) fail(quote(s) + " is too large for a float");
    d = 0.0;  // underflow: Python gives 0.0 too
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    fail(quote(s) + " is not a float");
  }
  push(Value(negative ? -d : d));
}

void Reader::load_text(std::string_view s) {
  if (!valid_utf8(s)) fail("the text is not valid UTF-8 (or holds a lone surrogate)");
  push(text_value(Type::kStr, s));
}

// Python 2 str opcodes: CPython 3 decodes them as ASCII.
void Reader::load_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) fail("a Python 2 string that is not ASCII");
  }
  push(text_value(Type::kStr, s));
}

// STRING: a quoted Python 2 string literal with backslash escapes, as repr() wrote it.
void Reader::load_string_text() {
  std::string_view s = line();
  if (s.size() < 2 || s.front() != s.back() || (s.front() != '\'' && s.front() != '"')) {
    fail("the STRING argument must be quoted");
  }
  s = s.substr(1, s.size() - 2);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == s.size()) fail("the STRING argument ends with a lone backslash");
    char e = s[i];
    switch (e) {
      case '\n':
        break;  // line continuation
      case '\\':
        out += '\\';
        break;
      case '\'':
        out += '\'';
        break;
      case '"':
        out += '"';
        break;
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case 'x': {
        int hi = i + 1 < s.size() ? hex_digit(s[i + 1]) : -1;
        int lo = i + 2 < s.size() ? hex_digit(s[i + 2]) : -1;
        if (hi < 0 || lo < 0) fail("an invalid \\x escape in the STRING argument");
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          int v = e - '0';
          for (int k = 0; k < 2 && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7'; ++k) {
            v = v * 8 + (s[++i] - '0');
          }
          out += static_cast<char>(v & 0xff);
        } else {
          out += '\\';  // unknown escapes stay as written, as in Python
          out += e;
        }
    }
  }
  load_ascii(out);
}

// UNICODE: raw-unicode-escape. Bytes are Latin-1 code points, except that \uXXXX and
// \UXXXXXXXX after an odd number of backslashes are escapes.
void Reader::load_unicode_text() {
  std::string_view s = line();
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c != '\\') {
      append_utf8(out, c);
      ++i;
      continue;
    }
    std::size_t run = 0;
    while (i < s.size() && s[i] == '\\') {
      out += '\\';
      ++run;
      ++i;
    }
    if (run % 2 == 0 || i == s.size() || (s[i] != 'u' && s[i] != 'U')) continue;
    out.pop_back();
    std::size_t count = s[i] == 'u' ? 4 : 8;
    ++i;
    if (s.size() - i < count) fail("a truncated \\u escape in the UNICODE argument");
    std::uint32_t cp = 0;
    for (std::size_t k = 0; k < count; ++k, ++i) {
      int h = hex_digit(s[i]);
      if (h < 0) fail("a truncated \\u escape in the UNICODE argument");
      cp = cp * 16 + static_cast<std::uint32_t>(h);
    }
    if (cp > 0x10ffff) fail("a \\U escape beyond U+10FFFF in the UNICODE argument");
    if (cp >= 0xd800 && cp <= 0xdfff) fail("a lone surrogate in the UNICODE argument");
    append_utf8(out, cp);
  }
  push(out.size() <= TextTable::kMaxLength ? text_value(Type::kStr, out)
                                           : ValueAccess::str_of(Type::kStr, std::move(out)));
}

// ---- names --------------------------------------------------------------------------------

void Reader::push_name(std::string_view module, std::string_view name) {
  std::span<const AllowedName> table = allowed_names();
  for (std::size_t i = 0; i < table.size(); ++i) {
    const AllowedName& a = table[i];
    if (a.module == module && a.name == name && (!a.legacy || protocol_ < 3)) {
      auto* token = new StrNode(Type::kBytes, std::string(module) + "." + std::string(name));
      token->flags = kToken;
      token->height = static_cast<std::uint16_t>(i);
      push(ValueAccess::adopt(token));
      return;
    }
  }
  std::string full = std::string(module) + "." + std::string(name);
  fail(quote(full) + " is not an allowed name");
}

void Reader::load_global() {
  std::string_view module = line();
  std::string_view name = line();
  push_name(module, name);
}

void Reader::load_stack_global() {
  Value name = pop();
  Value module = pop();
  if (!name.is_str() || !module.is_str()) fail("module and name must both be str");
  push_name(module.as_str(), name.as_str());
}

// The allow-list entry a token stands for; nullptr when v is no token.
const AllowedName* token_entry(const Value& v) {
  Node* n = ValueAccess::node(v);
  if (n == nullptr || !(n->flags & kToken)) return nullptr;
  return &allowed_names()[n->height];
}

bool is_plain_list(const Value& v) { return v.is_list() && v.class_name().empty(); }

const std::string* interned(const AllowedName& a) {
  // One interned name per table entry; filled on first use, then read without a lock.
  static const std::vector<const std::string*> names = [] {
    std::vector<const std::string*> out;
    for (const AllowedName& e : allowed_names()) {
      out.push_back(detail::intern_class_name(std::string(e.module) + "." + std::string(e.name)));
    }
    return out;
  }();
  return names[static_cast<std::size_t>(&a - allowed_names().data())];
}

// The callable and its argument tuple of REDUCE or NEWOBJ, taken off the stack.
struct Reader::Call {
  const AllowedName& entry;
  std::string name;  // module.name, for messages
  Value args;
  const List& arguments() const { return args.as_list(); }
};

Reader::Call Reader::pop_call() {
  Value args = pop();
  Value callable = pop();
  const AllowedName* entry = token_entry(callable);
  if (entry == nullptr) {
    fail("only an allowed name can be called, not a value of type " + callable.type_name());
  }
  std::string name = static_cast<StrNode*>(ValueAccess::node(callable))->text;
  if (!args.is_tuple()) fail(quote(name) + " called with arguments that are no tuple");
  return Call{*entry, std::move(name), std::move(args)};
}

void Reader::load_reduce() {
  Call call = pop_call();
  const AllowedName& a = call.entry;
  const std::string& name = call.name;
  const List& t = call.arguments();
  auto bad_args = [&]() { fail(quote(name) + " called with arguments " + call.args.repr(200)); };
  switch (a.form) {
    case Form::kSet:
    case Form::kFrozenSet: {
      if (t.size() != 1 || !is_plain_list(t[0])) bad_args();
      push(make_set(t[0].as_list().items(), a.form == Form::kFrozenSet));
      return;
    }
    case Form::kBytes:
      if (!t.empty()) bad_args();
      push(Value::bytes({}));
      return;
    case Form::kEncode:
    case Form::kByteArray: {
      if (a.form == Form::kByteArray && t.empty()) {
        push(Value::bytearray({}));
        return;
      }
      if (a.form == Form::kByteArray && t.size() == 1 && t[0].is_bytes()) {
        push(Value::bytearray(t[0].as_bytes()));
        return;
      }
      // text and encoding: every code point must be one Latin-1 byte
      std::string_view encoding = a.form == Form::kEncode ? "latin1" : "latin-1";
      if (t.size() != 2 || !t[0].is_str() || !t[1].is_str() || t[1].as_str() != encoding) {
        bad_args();
      }
      std::string out;
      const std::string& text = t[0].as_str();
      for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
          out += static_cast<char>(c);
        } else if ((c == 0xc2 || c == 0xc3) && i + 1 < text.size()) {
          out += static_cast<char>(((c & 0x1f) << 6) | (text[++i] & 0x3f));
        } else {
          fail(quote(name) + ": the text has code points beyond Latin-1");
        }
      }
      push(a.form == Form::kEncode ? Value::bytes(std::move(out))
                                   : Value::bytearray(std::move(out)));
      return;
    }
    case Form::kOrderedMap:
    case Form::kYamlMap: {
      Value d = new_container(ValueAccess::new_dict(interned(a)));
      if (t.empty()) {
        push(std::move(d), a.form == Form::kYamlMap);
        return;
      }
      // Python 2 wrote OrderedDict([[k, v], ...]).
      if (a.form != Form::kOrderedMap || t.size() != 1 || !is_plain_list(t[0])) bad_args();
      Node* n = ValueAccess::node(d);
      for (const Value& pair : t[0].as_list()) {
        const List* p = pair.list_ptr();
        if (p == nullptr || p->size() != 2) bad_args();
        check_key((*p)[0], "a dict key");
        note_child(n, (*p)[0]);
        note_child(n, (*p)[1]);
        d.as_dict().set((*p)[0], (*p)[1]);
      }
      push(std::move(d));
      return;
    }
    default:
      fail(quote(name) + " is not built with REDUCE");
  }
}

void Reader::load_newobj() {
  Call call = pop_call();
  const AllowedName& a = call.entry;
  const std::string& name = call.name;
  const List& t = call.arguments();
  auto bad_args = [&]() { fail(quote(name) + " given arguments " + call.args.repr(200)); };
  switch (a.form) {
    case Form::kYamlSeq:
      if (!t.empty()) bad_args();
      push(new_container(ValueAccess::new_list(interned(a))), true);
      return;
    case Form::kYamlMetadata: {
      // Records are dropped with the state they sit in, so one shared stand-in serves for
      // all of them: it is never filled (SETITEMS and the like refuse it) and never kept.
      if (!t.empty()) bad_args();
      if (meta_.is_none()) {
        meta_ = new_container(
            ValueAccess::new_dict(detail::intern_class_name("ruamel.yaml formatting record")));
        ValueAccess::node(meta_)->flags |= kMeta;
      }
      push(ValueAccess::local_copy(meta_), true);
      return;
    }
    case Form::kYamlStr:
      if (t.size() != 1 || !t[0].is_str()) bad_args();
      push(t[0], true);
      return;
    case Form::kYamlInt:
      if (t.size() != 1 || !t[0].is_int()) bad_args();
      push(t[0], true);
      return;
    case Form::kYamlFloat:
      if (t.size() != 1 || !t[0].is_float()) bad_args();
      push(t[0], true);
      return;
    case Form::kYamlBool:
      if (t.size() != 1 || !(t[0].is_bool() || (t[0].is_int() && !t[0].is_big_int() &&
                                                (t[0].as_int() == 0 || t[0].as_int() == 1)))) {
        bad_args();
      }
      push(Value(t[0].truthy()), true);
      return;
    default:
      fail(quote(name) + " is not built with NEWOBJ");
  }
}

// BUILD sets an object's state. The data reader only accepts it on the YAML objects whose
// state is formatting (comments, styles, positions, anchors) and drops that state.
void Reader::load_build() {
  Value state = pop();
  Item& target = top();
  if (!target.buildable) {
    fail("BUILD would set the state of a value of type " + target.value.type_name() +
         "; only YAML round-trip objects take (and drop) a state");
  }
  Node* s = ValueAccess::node(state);
  if (s != nullptr && (s->flags & kToken)) fail("a name used as a state");
  target.buildable = false;
}

void Reader::load_frame() {
  std::uint64_t n = little<std::uint64_t>(8);
  if (in_frame_) fail("a new frame starts before the current one ends");
  if (n > data_.size() - pos_) {
    fail("a frame of " + std::to_string(n) + " bytes, but only " +
         std::to_string(data_.size() - pos_) + " follow");
  }
  in_frame_ = true;
  limit_ = pos_ + n;
}

// ---- the loop -----------------------------------------------------------------------------

Value Reader::run() {
  try {
    while (true) {
      if (in_frame_ && pos_ == limit_) {
        in_frame_ = false;
        limit_ = data_.size();
      }
      op_pos_ = pos_;
      op_ = 0;
      if (pos_ == limit_) fail("the stream ends without STOP");
      op_ = u8();
      switch (op_) {
        case kProto: {
          int p = u8();
          if (op_pos_ != 0) fail("PROTO is only allowed as the first opcode");
          if (p > kHighestProtocol) fail("unsupported protocol " + std::to_string(p));
          protocol_ = p;
          break;
        }
        case kFrame:
          load_frame();
          break;
        case kStop:
          return finish();

        case kMark:
          marks_.push_back(stack_.size());
          break;
        case kPop:
          if (stack_.size() > fence()) {
            stack_.pop_back();
          } else if (!marks_.empty()) {
            marks_.pop_back();  // as CPython: POP with nothing above the mark drops the mark
          } else {
            fail("the stack is empty");
          }
          break;
        case kPopMark:
          truncate(pop_mark());
          break;
        case kDup: {
          Value v = ValueAccess::local_copy(top().value);
          note_alias(v);
          push(std::move(v));
          break;
        }

        case kNone:
          push(Value());
          break;
        case kNewTrue:
          push(Value(true));
          break;
        case kNewFalse:
          push(Value(false));
          break;
        case kInt:
          load_int_text();
          break;
        case kLong:
          load_long_text();
          break;
        case kBinInt:
          push(Value(static_cast<std::int32_t>(little<std::uint32_t>(4))));
          break;
        case kBinInt1:
          push(Value(static_cast<int>(u8())));
          break;
        case kBinInt2:
          push(Value(static_cast<int>(little<std::uint16_t>(2))));
          break;
        case kLong1:
          push(Value(BigInt::from_le_bytes(counted(u8()))));
          break;
        case kLong4: {
          auto n = static_cast<std::int32_t>(little<std::uint32_t>(4));
          if (n < 0) fail("a negative byte count");
          push(Value(BigInt::from_le_bytes(counted(static_cast<std::uint64_t>(n)))));
          break;
        }
        case kFloat:
          load_float_text();
          break;
        case kBinFloat: {
          const auto* p = reinterpret_cast<const unsigned char*>(take(8));
          std::uint64_t bits = 0;
          for (int i = 0; i < 8; ++i) bits = (bits << 8) | p[i];  // big-endian
          push(Value(std::bit_cast<double>(bits)));
          break;
        }

        case kShortBinUnicode:
          load_text(counted(u8()));
          break;
        case kBinUnicode:
          load_text(counted(little<std::uint32_t>(4)));
          break;
        case kBinUnicode8:
          load_text(counted(little<std::uint64_t>(8)));
          break;
        case kUnicode:
          load_unicode_text();
          break;
        case kString:
          load_string_text();
          break;
        case kBinString: {
          auto n = static_cast<std::int32_t>(little<std::uint32_t>(4));
          if (n < 0) fail("a negative byte count");
          load_ascii(counted(static_cast<std::uint64_t>(n)));
          break;
        }
        case kShortBinString:
          load_ascii(counted(u8()));
          break;
        case kShortBinBytes:
          push(text_value(Type::kBytes, counted(u8())));
          break;
        case kBinBytes:
          push(text_value(Type::kBytes, counted(little<std::uint32_t>(4))));
          break;
        case kBinBytes8:
          push(text_value(Type::kBytes, counted(little<std::uint64_t>(8))));
          break;
        case kByteArray8:
          push(Value::bytearray(std::string(counted(little<std::uint64_t>(8)))));
          break;

        case kEmptyList:
          push(new_container(ValueAccess::new_list(detail::empty_class_name())));
          break;
        case kEmptyDict:
          push(new_container(ValueAccess::new_dict(detail::empty_class_name())));
          break;
        case kEmptySet:
          push(new_container(Value::new_set()));
          break;
        case kEmptyTuple:
          push(make_tuple({}));
          break;
        case kTuple1:
          push(make_tuple(pop_n(1)));
          break;
        case kTuple2:
          push(make_tuple(pop_n(2)));
          break;
        case kTuple3:
          push(make_tuple(pop_n(3)));
          break;
        case kTuple:
          push(make_tuple(pop_to_mark()));
          break;
        case kFrozenSet:
          push(make_set(pop_to_mark(), true));
          break;
        case kList:
          push(make_list(pop_to_mark()));
          break;
        case kDict:
          push(make_dict(pop_to_mark()));
          break;
        case kAppend:
          if (stack_.size() < fence() + 2) fail("APPEND needs a list and a value above the MARK");
          append_from(stack_.size() - 1);
          break;
        case kAppends:
          append_from(pop_mark());
          break;
        case kSetItem:
          if (stack_.size() < fence() + 3) fail("SETITEM needs a dict, a key and a value");
          set_items_from(stack_.size() - 2);
          break;
        case kSetItems:
          set_items_from(pop_mark());
          break;
        case kAddItems:
          add_items_from(pop_mark());
          break;

        case kGet:
          push(memo_get(index_text()));
          break;
        case kBinGet:
          push(memo_get(u8()));
          break;
        case kLongBinGet:
          push(memo_get(little<std::uint32_t>(4)));
          break;
        case kPut:
          memo_put(index_text());
          break;
        case kBinPut:
          memo_put(u8());
          break;
        case kLongBinPut:
          memo_put(little<std::uint32_t>(4));
          break;
        case kMemoize:
          memo_put(memo_.size());
          break;

        case kGlobal:
          load_global();
          break;
        case kStackGlobal:
          load_stack_global();
          break;
        case kReduce:
          load_reduce();
          break;
        case kNewObj:
          load_newobj();
          break;
        case kBuild:
          load_build();
          break;

        case kInst:
        case kObj:
        case kNewObjEx:
          fail("builds an instance of a class; only data is read");
        case kPersId:
        case kBinPersId:
          fail("refers to an object outside the stream (persistent id)");
        case kExt1:
        case kExt2:
        case kExt4:
          fail("names an object through the extension registry");
        case kNextBuffer:
        case kReadOnlyBuffer:
          fail("uses an out-of-band buffer");
        default: {
          static const char kHex[] = "0123456789abcdef";
          std::string byte = {'0', 'x', kHex[op_ >> 4], kHex[op_ & 15]};
          op_ = 0;
          fail("unknown opcode " + byte);
        }
      }
    }
  } catch (const TypeError& e) {
    fail(e.what());  // an unhashable value inside a key, and the like
  } catch (const RecursionError& e) {
    fail(e.what());
  } catch (const std::bad_alloc&) {
    fail("not enough memory to build the value");
  } catch (const std::length_error&) {
    fail("a container too large to build");
  }
}

Value Reader::finish() {
  if (pos_ != data_.size()) {
    fail(count(data_.size() - pos_, "byte") + " follow STOP");
  }
  if (!marks_.empty()) fail("a MARK is left open at STOP");
  if (stack_.empty()) fail("no value at STOP");
  if (stack_.size() > 1) fail(count(stack_.size(), "value") + " left on the stack at STOP");
  // The value stays on the stack until it passes, so that a refused one is still seen
  // (and its cycles broken) when the reader goes away.
  const Value& root = stack_.back().value;
  Node* n = ValueAccess::node(root);
  if (n != nullptr && (n->flags & kToken)) fail("the stream holds only a name");
  if (n != nullptr && (n->flags & kMeta)) fail("the stream holds only YAML metadata");
  if (shared_ || limits_.max_expanded < values_built_) {
    check_shared(root);
  } else if (n != nullptr && (n->flags & kTainted)) {
    fail("YAML metadata outside the state of a BUILD");
  }
  succeeded_ = true;
  Value result = std::move(stack_.back().value);
  stack_.clear();
  return result;
}

// The final walk for values with shared parts (see the top of this file). Shared nodes are
// visited once and their results kept; a node met again while it is on the current path
// closes a cycle.
void Reader::check_shared(const Value& root) {
  struct Info {
    std::uint64_t expanded;
    std::size_t height;
  };
  struct Frame {
    Node* node;
    std::size_t next = 0;
    std::uint64_t expanded = 1;
    std::size_t height = 1;
  };
  std::unordered_map<const Node*, Info> done;
  std::vector<Frame> path;
  auto child_at = [](Node* n, std::size_t i) -> const Value* {
    switch (n->type) {
      case Type::kList:
      case Type::kTuple: {
        auto& items = ValueAccess::items(*static_cast<List*>(n));
        return i < items.size() ? &items[i] : nullptr;
      }
      case Type::kSet:
      case Type::kFrozenSet: {
        auto& items = ValueAccess::items(*static_cast<Set*>(n));
        return i < items.size() ? &items[i] : nullptr;
      }
      case Type::kDict: {
        auto& entries = ValueAccess::entries(*static_cast<Dict*>(n));
        if (i / 2 >= entries.size()) return nullptr;
        return i % 2 == 0 ? &entries[i / 2].key : &entries[i / 2].value;
      }
      default:
        return nullptr;
    }
  };
  std::uint64_t limit = limits_.max_expanded;
  auto enter = [&](Node* n) {
    if (n->flags & (kTainted | kMeta)) fail("YAML metadata outside the state of a BUILD");
    n->flags |= kOnPath;
    reachable_.insert(n);
    path.push_back(Frame{n});
  };
  Node* r = ValueAccess::node(root);
  if (!is_container(r)) return;
  std::uint64_t root_expanded = 0;
  enter(r);
  while (!path.empty()) {
    Frame& f = path.back();
    const Value* child = child_at(f.node, f.next++);
    if (child == nullptr) {
      f.node->flags &= static_cast<std::uint8_t>(~kOnPath);
      Frame finished = f;
      path.pop_back();
      if (finished.height > max_depth_) {
        fail("containers nested deeper than " + std::to_string(max_depth_) + " levels");
      }
      if (finished.node->flags & kAliased) {
        done[finished.node] = Info{finished.expanded, finished.height};
      }
      if (path.empty()) {
        root_expanded = finished.expanded;
      } else {
        Frame& parent = path.back();
        parent.expanded = std::min(limit + 1, parent.expanded + finished.expanded);
        parent.height = std::max(parent.height, finished.height + 1);
      }
      continue;
    }
    Node* c = ValueAccess::node(*child);
    if (!is_container(c) || (c->type == Type::kByteArray)) {
      f.expanded = std::min(limit + 1, f.expanded + 1);
      continue;
    }
    if (c->flags & kOnPath) fail("the value contains itself (a cycle through the memo)");
    if (auto it = done.find(c); it != done.end()) {
      f.expanded = std::min(limit + 1, f.expanded + it->second.expanded);
      f.height = std::max(f.height, it->second.height + 1);
    } else {
      enter(c);
      continue;
    }
    if (f.expanded > limit) {
      fail("the value would hold more than " + std::to_string(limit) +
           " values if its shared parts were copied");
    }
  }
  if (root_expanded > limit) {
    fail("the value would hold more than " + std::to_string(limit) +
         " values if its shared parts were copied");
  }
}

// Runs when the reader goes away. A cycle can only form through a container that was
// handed out a second time (by the memo or DUP), and every such container is kept in
// aliased_. Each one outside the result is emptied here, which breaks every cycle among
// whatever the load leaves behind: a refused value, the memo, a dropped BUILD state. The
// result itself was checked to be free of cycles.
void Reader::break_cycles() {
  std::vector<Value> garbage;  // freed after every container has been emptied
  for (Value& v : aliased_) {
    Node* n = ValueAccess::node(v);
    if (succeeded_ && reachable_.count(n) != 0) continue;
    switch (n->type) {
      case Type::kList:
      case Type::kTuple: {
        auto& items = ValueAccess::items(*static_cast<List*>(n));
        for (Value& x : items) garbage.push_back(std::move(x));
        items.clear();
        break;
      }
      case Type::kSet:
      case Type::kFrozenSet: {
        auto& items = ValueAccess::items(*static_cast<Set*>(n));
        for (Value& x : items) garbage.push_back(std::move(x));
        items.clear();
        break;
      }
      case Type::kDict: {
        auto& entries = ValueAccess::entries(*static_cast<Dict*>(n));
        for (auto& e : entries) {
          garbage.push_back(std::move(e.key));
          garbage.push_back(std::move(e.value));
        }
        entries.clear();
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace

Value loads(std::string_view data, const LoadLimits& limits) {
  Reader reader(data, limits);
  return reader.run();
}

Value loads_plain_dict(std::string_view data, const LoadLimits& limits) {
  Value v = loads(data, limits);
  if (v.is_none()) {
    throw TypeError("top-level object is None; a dict of site definitions is expected");
  }
  if (!v.is_plain_dict()) throw TypeError("top-level object must be a dict, not " + v.type_name());
  return v;
}

}  // namespace app::utils::pickle
