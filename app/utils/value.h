// A dynamically typed value for everything a pickle stream can hold as data.
//
// Scalars (none, bool, int, float) are held inline. Everything else (big ints, str, bytes,
// bytearray, list, tuple, set, frozenset, dict) lives in a reference-counted node: copying
// a Value copies the reference, never the object, so two Values can name the same object,
// just as two Python names can. Use `is()` to test identity and `==` to test equality.
// A Value is 16 bytes.
//
// Lists and dicts may carry a class name ("collections.OrderedDict",
// "ruamel.yaml.comments.CommentedMap"...), so that a caller can tell a plain dict from an
// instance of a mapping class. Dicts and sets keep insertion order and follow Python's key
// rules: 1, 1.0 and True are one key, and list, dict, set and bytearray keys are refused.
//
// Nothing here recurses on the C++ stack: destruction, equality, hashing and repr walk
// deep trees with explicit work lists.
//
// Thread-safety: a Value is no safer than a Python object. Concurrent reads (and copies)
// are fine; a write to a container must not overlap any other access to that container.
#ifndef APP_UTILS_VALUE_H_
#define APP_UTILS_VALUE_H_

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/utils/big_int.h"

namespace app::utils {

enum class Type : std::uint8_t {
  kNone,
  kBool,
  kInt,
  kFloat,
  // Types from here on are held in a node.
  kStr,
  kBytes,
  kByteArray,
  kList,
  kTuple,
  kSet,
  kFrozenSet,
  kDict,
};

// Raised by checked access when a Value is not of the requested type, and by containers
// for an unhashable key. The message names the expected and the actual Python type.
class TypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raised by checked lookups of a key or index that is not there.
class KeyError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

// Raised when comparing values nested deeper than kMaxCompareDepth (only cyclic or
// absurdly deep values built through this API get there).
class RecursionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class List;
class Dict;
class Set;
class Value;

namespace detail {

// The header of every heap-held value. The count is atomic so that concurrent readers may
// copy Values that share a node.
struct Node {
  explicit Node(Type t) noexcept : type(t) {}
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  std::atomic<std::uint32_t> refs{1};
  Type type;
  // Scratch space for whoever builds the value (the pickle reader keeps the nesting height
  // and whether a second reference was handed out); not part of the value.
  std::uint8_t flags = 0;
  std::uint16_t height = 0;
};

void add_ref(Node* n) noexcept;
void release(Node* n) noexcept;  // destroys iteratively when the last reference goes
const std::string* empty_class_name() noexcept;

// The open-addressing index of a Dict or Set: 64-bit slots in one allocation that records
// its own size, so that a small container without an index pays one pointer for it.
class SlotIndex {
 public:
  SlotIndex() = default;
  ~SlotIndex() { clear(); }
  SlotIndex(const SlotIndex&) = delete;
  SlotIndex& operator=(const SlotIndex&) = delete;

  bool empty() const noexcept { return data_ == nullptr; }
  std::size_t size() const noexcept { return data_ == nullptr ? 0 : data_[0]; }
  std::uint64_t& operator[](std::size_t i) noexcept { return data_[i + 1]; }
  std::uint64_t operator[](std::size_t i) const noexcept { return data_[i + 1]; }
  void assign(std::size_t n) {  // n empty slots
    auto* fresh = new std::uint64_t[n + 1]();
    fresh[0] = n;
    clear();
    data_ = fresh;
  }
  void clear() noexcept {
    delete[] data_;
    data_ = nullptr;
  }

 private:
  std::uint64_t* data_ = nullptr;
};

// Text other than std::string_view itself that a text-key overload should take.
template <typename S>
concept TextKey =
    std::convertible_to<const S&, std::string_view> && !std::same_as<S, std::string_view> &&
    !std::same_as<S, Value> && !std::same_as<S, std::nullptr_t>;

}  // namespace detail

class Value {
 public:
  Value() noexcept : type_(Type::kNone) { u_.i = 0; }
  Value(std::nullptr_t) noexcept : Value() {}
  Value(bool b) noexcept : type_(Type::kBool) { u_.i = b ? 1 : 0; }
  Value(int i) noexcept : type_(Type::kInt) { u_.i = i; }
  Value(long i) noexcept : type_(Type::kInt) { u_.i = i; }
  Value(long long i) noexcept : type_(Type::kInt) { u_.i = i; }
  Value(unsigned i) noexcept : type_(Type::kInt) { u_.i = i; }
  Value(unsigned long i);  // beyond int64 becomes a big int
  Value(unsigned long long i);
  Value(double d) noexcept : type_(Type::kFloat) { u_.d = d; }
  Value(std::string text);  // UTF-8 text (Python str)
  Value(std::string_view text);
  Value(const char* text);
  Value(BigInt i);  // normalised: values that fit in int64 use the fast path
  // Wraps a container obtained from shared_dict()/shared_list() again; TypeError for a
  // pointer that was not made by this library (e.g. std::make_shared<Dict>()).
  explicit Value(const std::shared_ptr<Dict>& d);
  explicit Value(const std::shared_ptr<List>& l);

  static Value bytes(std::string data);
  static Value bytearray(std::string data);
  // class_name is empty for a builtin list/dict, else the allow-listed class, e.g.
  // "collections.OrderedDict" or "ruamel.yaml.comments.CommentedMap".
  static Value new_list(std::string_view class_name = {});
  static Value new_tuple(std::vector<Value> items);
  static Value new_dict(std::string_view class_name = {});
  static Value new_set();
  static Value new_frozenset(std::vector<Value> items);  // TypeError on unhashable items

  Type type() const noexcept { return type_; }
  // The Python type name: "NoneType", "bool", "int", "float", "str", "bytes", "bytearray",
  // "list", "tuple", "set", "frozenset", "dict", or the class name of a named container.
  std::string type_name() const;
  // Empty for builtins, the class name otherwise (lists and dicts only).
  const std::string& class_name() const noexcept;

  bool is_none() const noexcept { return type_ == Type::kNone; }
  bool is_bool() const noexcept { return type_ == Type::kBool; }
  bool is_int() const noexcept { return type_ == Type::kInt; }  // bool is not an int here
  bool is_float() const noexcept { return type_ == Type::kFloat; }
  bool is_number() const noexcept { return is_int() || is_float() || is_bool(); }
  bool is_str() const noexcept { return type_ == Type::kStr; }
  bool is_bytes() const noexcept { return type_ == Type::kBytes; }
  bool is_bytearray() const noexcept { return type_ == Type::kByteArray; }
  bool is_list() const noexcept { return type_ == Type::kList; }  // builtin or named list
  bool is_tuple() const noexcept { return type_ == Type::kTuple; }
  bool is_set() const noexcept { return type_ == Type::kSet; }
  bool is_frozenset() const noexcept { return type_ == Type::kFrozenSet; }
  bool is_dict() const noexcept { return type_ == Type::kDict; }  // builtin or named mapping
  bool is_plain_dict() const noexcept;  // a builtin dict, not an instance of a mapping class
  bool is_big_int() const noexcept { return big_; }  // an int outside int64
  bool is_hashable() const noexcept;

  // Checked access: throws TypeError naming the expected and the actual type.
  bool as_bool() const;
  std::int64_t as_int() const;       // TypeError also when the integer does not fit
  const BigInt& as_big_int() const;  // only for integers outside int64
  double as_float() const;
  // An int, float or bool as a double (big ints round to nearest, +-inf beyond range).
  double as_number() const;
  const std::string& as_str() const;
  const std::string& as_bytes() const;  // bytes or bytearray contents
  std::string& as_bytearray() const;
  List& as_list() const;  // list or tuple
  Dict& as_dict() const;
  Set& as_set() const;  // set or frozenset

  // Non-throwing access: nullptr when the type differs.
  const std::string* str_ptr() const noexcept;
  List* list_ptr() const noexcept;  // list or tuple
  Dict* dict_ptr() const noexcept;
  Set* set_ptr() const noexcept;  // set or frozenset
  // The same object, shared (null when the type differs); the pointer keeps it alive.
  std::shared_ptr<Dict> shared_dict() const;
  std::shared_ptr<List> shared_list() const;

  // Python truthiness: false for None, False, 0, 0.0, and empty str/bytes/containers.
  bool truthy() const noexcept;
  // Identity: the same heap object, or scalars of one type with equal values (floats
  // bitwise). Strings and bytes compare by content, since their identity is not kept.
  bool is(const Value& other) const noexcept;
  // Python equality (1 == 1.0 == True; b"a" == bytearray(b"a"); dicts compare without
  // regard to order unless both are named mappings, like OrderedDict).
  friend bool operator==(const Value& a, const Value& b);
  // Python's numeric hash for numbers (so equal numbers hash alike); a process-seeded hash
  // for text and bytes. Throws TypeError for unhashable values (list, dict, set, bytearray).
  std::size_t hash() const;
  // A Python-like repr, for messages and debugging. Cycles print as "[...]" / "{...}".
  // Output stops near max_length characters with "...".
  std::string repr(std::size_t max_length = SIZE_MAX) const;

  ~Value() {
    if (holds_node()) detail::release(u_.node);
  }
  Value(const Value& o) noexcept : type_(o.type_), big_(o.big_), u_(o.u_) {
    if (holds_node()) detail::add_ref(u_.node);
  }
  Value(Value&& o) noexcept : type_(o.type_), big_(o.big_), u_(o.u_) {
    o.type_ = Type::kNone;
    o.big_ = false;
  }
  Value& operator=(const Value& o) noexcept {
    Value copy(o);
    swap(copy);
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    Value moved(std::move(o));
    swap(moved);
    return *this;
  }
  void swap(Value& o) noexcept {
    std::swap(type_, o.type_);
    std::swap(big_, o.big_);
    std::swap(u_, o.u_);
  }

 private:
  friend struct ValueAccess;  // value.cpp internals

  bool holds_node() const noexcept { return type_ >= Type::kStr || big_; }

  Type type_;
  bool big_ = false;  // a kInt held as a BigInt node
  union {
    std::int64_t i;
    double d;
    detail::Node* node;
  } u_;
};

static_assert(sizeof(Value) == 16);

// Containers. They are made through Value::new_list()/new_dict()/... and reached through
// as_list()/as_dict()/..., and are not copyable: a container is an object with identity.

class List : public detail::Node {
 public:
  explicit List(std::string_view class_name = {}, bool tuple = false);

  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  bool is_tuple() const noexcept { return type == Type::kTuple; }
  const std::string& class_name() const noexcept {
    return is_tuple() ? *detail::empty_class_name() : *class_name_;
  }

  const Value& operator[](std::size_t i) const noexcept { return items_[i]; }
  // Mutating members throw TypeError on a tuple.
  Value& operator[](std::size_t i);
  const Value& at(std::size_t i) const;  // KeyError when out of range
  void push_back(Value v);
  void reserve(std::size_t n);
  void clear();

  auto begin() const noexcept { return items_.cbegin(); }
  auto end() const noexcept { return items_.cend(); }
  const std::vector<Value>& items() const noexcept { return items_; }

 private:
  friend struct ValueAccess;
  friend class Value;
  void require_mutable() const;

  std::vector<Value> items_;
  union {
    const std::string* class_name_;  // lists: interned, lives for the process
    std::size_t hash_;               // tuples: computed once when built (SIZE_MAX: unhashable)
  };
};

class Dict : public detail::Node {
 public:
  struct Entry {
    Value key;
    Value value;
  };

  explicit Dict(std::string_view class_name = {});

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const std::string& class_name() const noexcept { return *class_name_; }

  // An existing key keeps its place (and its key object) and takes the new value; a new
  // key is appended. TypeError for an unhashable key.
  void set(Value key, Value value);
  // nullptr when absent; TypeError for an unhashable key, as in Python. Text keys (string
  // literals, std::string, std::string_view) take a fast path that makes no Value.
  Value* find(const Value& key);
  const Value* find(const Value& key) const;
  Value* find(std::string_view text_key) noexcept;
  const Value* find(std::string_view text_key) const noexcept;
  bool contains(const Value& key) const { return find(key) != nullptr; }
  bool contains(std::string_view text_key) const noexcept { return find(text_key) != nullptr; }
  // KeyError naming the key when absent.
  Value& at(const Value& key);
  const Value& at(const Value& key) const;
  Value& at(std::string_view text_key);
  const Value& at(std::string_view text_key) const;
  // Without these, a string literal would convert to Value and to std::string_view alike,
  // and so would the literal 0 (a null pointer constant).
  template <typename N>
  requires std::is_arithmetic_v<N> Value* find(N key) { return find(Value(key)); }
  template <typename N>
  requires std::is_arithmetic_v<N>
  const Value* find(N key) const { return find(Value(key)); }
  template <typename N>
  requires std::is_arithmetic_v<N>
  bool contains(N key) const { return find(Value(key)) != nullptr; }
  template <typename N>
  requires std::is_arithmetic_v<N> Value& at(N key) { return at(Value(key)); }
  template <typename N>
  requires std::is_arithmetic_v<N>
  const Value& at(N key) const { return at(Value(key)); }
  template <detail::TextKey S>
  Value* find(const S& text_key) noexcept {
    return find(std::string_view(text_key));
  }
  template <detail::TextKey S>
  const Value* find(const S& text_key) const noexcept {
    return find(std::string_view(text_key));
  }
  template <detail::TextKey S>
  bool contains(const S& text_key) const noexcept {
    return find(std::string_view(text_key)) != nullptr;
  }
  template <detail::TextKey S>
  Value& at(const S& text_key) {
    return at(std::string_view(text_key));
  }
  template <detail::TextKey S>
  const Value& at(const S& text_key) const {
    return at(std::string_view(text_key));
  }
  // Removes the key if present (later entries move up); returns whether it was there.
  bool erase(const Value& key);
  void reserve(std::size_t n);
  void clear();

  auto begin() const noexcept { return entries_.cbegin(); }
  auto end() const noexcept { return entries_.cend(); }
  const std::vector<Entry>& entries() const noexcept { return entries_; }

 private:
  friend struct ValueAccess;
  friend class Value;
  std::size_t locate(const Value& key, std::size_t hash) const;
  std::size_t locate(std::string_view text_key) const noexcept;
  void rebuild_index();

  const std::string* class_name_;  // interned, lives for the process
  std::vector<Entry> entries_;
  // Open addressing over entries_: a 32-bit tag of the hash above position + 1, 0 for
  // empty. Small dicts have no index and are searched linearly.
  detail::SlotIndex index_;
};

class Set : public detail::Node {
 public:
  explicit Set(bool frozen = false);

  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  bool is_frozen() const noexcept { return type == Type::kFrozenSet; }

  // Adds an item unless an equal one is there; returns whether it was added. TypeError for
  // an unhashable item or when the set is frozen.
  bool add(Value item);
  bool contains(const Value& item) const;  // TypeError for an unhashable item
  void reserve(std::size_t n);

  // Insertion order (Python's sets have none; this one keeps the stream's).
  auto begin() const noexcept { return items_.cbegin(); }
  auto end() const noexcept { return items_.cend(); }
  const std::vector<Value>& items() const noexcept { return items_; }

 private:
  friend struct ValueAccess;
  friend class Value;
  std::size_t locate(const Value& item, std::size_t hash) const;
  void rebuild_index();

  std::vector<Value> items_;
  detail::SlotIndex index_;  // as in Dict
  std::size_t hash_ = 0;     // frozensets: computed once when built
};

inline void detail::add_ref(Node* n) noexcept { n->refs.fetch_add(1, std::memory_order_relaxed); }

}  // namespace app::utils

#endif  // APP_UTILS_VALUE_H_
