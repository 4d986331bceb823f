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
// Memory of loaded values: everything one pickle load builds (nodes, and the values they
// hold) belongs to that load as a whole, in large blocks it owns, and goes back in one pass
// when the last reference from outside the load goes. References from outside are the
// caller's Values and any copy taken out of the load's containers (also a copy kept after
// the sites helper that loaded it is gone): each keeps the whole load alive, so keeping one
// small part of a large load keeps all of it. Copy such a part out (build a new Value from
// it) to let the rest go. References inside the load, from its containers to its own values,
// are borrowed: they count for nothing, which is how a loaded value that contains itself
// (a cycle, as Python's pickle makes from `l = []; l.append(l)`) is freed at all.
//
// Mutation keeps this sound, whatever is stored where: a value of the load stored into a
// container of the same load through push_back(), set() or add() is borrowed again; any
// other value stored into a loaded container (a fresh one, one of another load) is a
// counted reference and is released when the load goes; a loaded value stored anywhere
// else counts as a reference from outside. One case costs memory: assigning a value of a
// load through a reference (operator[], at(), find()) into a slot of that same load that
// held no value of the load before makes a reference that counts and keeps the load alive
// until that slot is assigned again. Cycles built through this API out of fresh containers
// are counted references too, and are never freed, as without Python's collector.
//
// Thread-safety: a Value is no safer than a Python object. Concurrent reads (and copies)
// are fine; a write to a container must not overlap any other access to that container.
#ifndef SITESHELPER_UTILS_VALUE_VALUE_H_
#define SITESHELPER_UTILS_VALUE_VALUE_H_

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

#include "app/utils/error.h"
#include "app/utils/export.h"
#include "app/utils/value/big_int.h"

namespace siteshelper::utils {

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
class SITESHELPER_EXPORT TypeError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// Raised by checked lookups of a key or index that is not there.
class SITESHELPER_EXPORT KeyError : public OutOfRange {
 public:
  using OutOfRange::OutOfRange;
};

// Raised when comparing values nested deeper than kMaxCompareDepth: two distinct values
// that contain themselves (as in Python), or absurdly deep ones.
class SITESHELPER_EXPORT RecursionError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// Raised by a Dict or Set given too many keys that differ but share one hash value: keys
// chosen to collide, which would make building the container take quadratic time.
class SITESHELPER_EXPORT HashCollisionError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

class List;
class Dict;
class Set;
class Value;
struct ValueAccess;

namespace detail {

// The bit of Node::refs that marks a node of a load (see "Memory of loaded values" above):
// such a node has no count of its own, its load has one; the other bits hold its size.
constexpr std::uint32_t kArenaNode = std::uint32_t{1} << 31;
constexpr std::uint32_t kRefCount = kArenaNode - 1;

// The header of every heap-held value. The count is atomic so that concurrent readers may
// copy Values that share a node.
struct Node {
  explicit Node(Type t) noexcept : type(t) {}
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  std::atomic<std::uint32_t> refs{1};
  Type type;
};

SITESHELPER_EXPORT void add_ref(Node* n) noexcept;
SITESHELPER_EXPORT void release(
    Node* n) noexcept;  // destroys iteratively when the last reference goes
SITESHELPER_EXPORT void arena_add_ref(Node* n) noexcept;
// After `old` (a borrowed value in some slot) was replaced in that slot by v: v is borrowed
// too when it is a value of the same load.
SITESHELPER_EXPORT void reborrow(Value& v, const Node* old) noexcept;
SITESHELPER_EXPORT const std::string* empty_class_name() noexcept;

// Only the library's own code makes these (see Value(detail::Raw)).
class Raw {
  friend struct siteshelper::utils::ValueAccess;
  explicit Raw(Value& v) noexcept : from(v) {}
  Value& from;

 public:
  Value& source() const noexcept { return from; }
};

}  // namespace detail

class SITESHELPER_EXPORT Value {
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
  // Any other pointer would convert to bool and give True: `Value v = &x;` must not compile.
  template <typename T>
  requires(!std::same_as<std::remove_cv_t<T>, char>) Value(T*)
  = delete;
  Value(BigInt i);  // normalised: values that fit in int64 use the fast path
  // Wraps a dict obtained from shared_dict() again; TypeError for a pointer that did not come
  // from there (containers cannot be made any other way).
  explicit Value(const std::shared_ptr<Dict>& d);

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
  // Output is UTF-8 whatever the text holds (bytes that start no character are escaped) and
  // stops near max_length bytes with "...", cut between characters.
  std::string repr(std::size_t max_length = SIZE_MAX) const;

  ~Value() {
    if (holds_node() && !borrowed_) detail::release(u_.node);
  }
  // A copy always counts, also of a borrowed reference (one inside a loaded container).
  Value(const Value& o) noexcept : type_(o.type_), big_(o.big_), u_(o.u_) {
    if (holds_node()) detail::add_ref(u_.node);
  }
  // Moving out of a borrowed reference copies it (and leaves it in place): what is moved
  // out must count, and the container it sits in still holds it.
  Value(Value&& o) noexcept : type_(o.type_), big_(o.big_), u_(o.u_) {
    if (o.borrowed_) {
      detail::add_ref(u_.node);
      return;
    }
    o.type_ = Type::kNone;
    o.big_ = false;
  }
  // The library's own moves between the slots of one load: the reference, borrowed or not,
  // changes place as it is.
  Value(detail::Raw r) noexcept
      : type_(r.source().type_), big_(r.source().big_), u_(r.source().u_) {
    borrowed_ = r.source().borrowed_;
    r.source().forget();
  }
  Value& operator=(const Value& o) noexcept {
    Value copy(o);
    assign(copy);
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    Value moved(std::move(o));
    assign(moved);
    return *this;
  }
  void swap(Value& o) noexcept {
    Value t(std::move(*this));
    *this = std::move(o);
    o = std::move(t);
  }

 private:
  friend struct ValueAccess;  // the library's own internals (node_internal.h)

  bool holds_node() const noexcept { return type_ >= Type::kStr || big_; }
  // Borrowed references, made only by ValueAccess; returned as prvalues, never moved (a
  // move would count them).
  struct BorrowedTag {};
  Value(BorrowedTag, const Value& o) noexcept
      : type_(o.type_), big_(o.big_), borrowed_(o.holds_node()), u_(o.u_) {}
  Value(BorrowedTag, detail::Node* n) noexcept
      : type_(n->type), big_(n->type == Type::kInt), borrowed_(true) {
    u_.node = n;
  }
  void forget() noexcept {
    type_ = Type::kNone;
    big_ = false;
    borrowed_ = false;
  }
  // Takes fresh's reference (never a borrowed one); fresh takes the old one to release it.
  void assign(Value& fresh) noexcept {
    const bool was_borrowed = borrowed_;
    const detail::Node* old = was_borrowed ? u_.node : nullptr;
    std::swap(type_, fresh.type_);
    std::swap(big_, fresh.big_);
    std::swap(u_, fresh.u_);
    fresh.borrowed_ = was_borrowed;
    borrowed_ = false;
    if (was_borrowed) detail::reborrow(*this, old);
  }

  Type type_;
  bool big_ = false;       // a kInt held as a BigInt node
  bool borrowed_ = false;  // a reference inside a load to that load's own node: not counted
  union {
    std::int64_t i;
    double d;
    detail::Node* node;
  } u_;
};

static_assert(sizeof(Value) == 16);

inline void detail::add_ref(Node* n) noexcept {
  if (n->refs.load(std::memory_order_relaxed) & kArenaNode) {
    arena_add_ref(n);
    return;
  }
  n->refs.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace siteshelper::utils

// The containers need Value complete; every caller of Value gets them too.
#include "app/utils/value/containers.h"

#endif  // SITESHELPER_UTILS_VALUE_VALUE_H_
