/*
 * Builds each kind of Value and reads it back. Small scalars go straight into the 8-byte union,
 * while everything else is put in a node that starts with one reference, which the new Value takes
 * over. Type tests, casts and the destructor all trust type_ and big_ to say which union member is
 * live, so a constructor must set them to match. Checked accessors throw through throw_type, and
 * the pointer accessors return null instead. shared_dict() and the shared_ptr constructor carry a
 * dict's intrusive count out to standard smart pointers and back.
 */
#include "app/utils/value/value.h"

#include <bit>
#include <limits>

#include "app/utils/value/hash_internal.h"
#include "app/utils/value/node_internal.h"

namespace siteshelper::utils {

using detail::BigIntNode;
using detail::Node;
using detail::StrNode;

namespace {

const char* builtin_type_name(Type t) {
  switch (t) {
    case Type::kNone:
      return "NoneType";
    case Type::kBool:
      return "bool";
    case Type::kInt:
      return "int";
    case Type::kFloat:
      return "float";
    case Type::kStr:
      return "str";
    case Type::kBytes:
      return "bytes";
    case Type::kByteArray:
      return "bytearray";
    case Type::kList:
      return "list";
    case Type::kTuple:
      return "tuple";
    case Type::kSet:
      return "set";
    case Type::kFrozenSet:
      return "frozenset";
    case Type::kDict:
      return "dict";
  }
  // Reached only by a value outside the enum; without a default case, compilers can warn when a
  // new Type is not listed.
  return "?";
}

[[noreturn]] void throw_type(std::string_view expected, const Value& got) {
  throw TypeError("expected " + std::string(expected) + ", got " + got.type_name());
}

}  // namespace

namespace detail {

[[noreturn]] void throw_unhashable(const Value& v) {
  throw TypeError("unhashable type: '" + v.type_name() + "'");
}

}  // namespace detail

Value::Value(unsigned long i) : Value(static_cast<unsigned long long>(i)) {}

// 9223372036854775807 still fits inline; 9223372036854775808 takes the slower way through decimal
// text into a BigInt node.
Value::Value(unsigned long long i) : type_(Type::kInt) {
  u_.i = 0;
  if (i <= static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) {
    u_.i = static_cast<std::int64_t>(i);
    return;
  }
  BigInt b = *BigInt::from_decimal(std::to_string(i));
  *this = Value(std::move(b));
}

Value::Value(std::string text) : type_(Type::kStr) {
  u_.node = ValueAccess::make_node<StrNode>(Type::kStr, std::move(text));
}
Value::Value(std::string_view text) : Value(std::string(text)) {}
Value::Value(const char* text) : Value(std::string(text)) {}

// Keeps the rule that big_ means outside int64. is(), truthy() and as_int() rely on it: a small
// number left in a node would not be identical to the same number held inline.
Value::Value(BigInt i) : type_(Type::kInt) {
  if (auto small = i.to_int64()) {
    u_.i = *small;
    return;
  }
  big_ = true;
  u_.node = ValueAccess::make_node<BigIntNode>(std::move(i));
}

namespace {
// The deleter of the shared_ptrs handed out by shared_dict(): it holds one
// reference of the intrusive count.
struct NodeReleaser {
  void operator()(Node* n) const noexcept { detail::release(n); }
};
}  // namespace

// Delegating to Value() first makes this a complete None, which is what a null pointer yields and
// what the destructor finds if the TypeError is thrown.
Value::Value(const std::shared_ptr<Dict>& d) : Value() {
  if (!d) return;
  // NodeReleaser is local to this source, so finding it as the deleter shows that shared_dict()
  // made the pointer.
  if (std::get_deleter<NodeReleaser>(d) == nullptr) {
    throw TypeError("a Dict can only be wrapped again when it came from a Value");
  }
  // The shared_ptr keeps its own reference and drops it later, so this Value needs one more before
  // adopt takes it over.
  detail::add_ref(d.get());
  *this = ValueAccess::adopt(d.get());
}

Value Value::bytes(std::string data) { return ValueAccess::str_of(Type::kBytes, std::move(data)); }
Value Value::bytearray(std::string data) {
  return ValueAccess::str_of(Type::kByteArray, std::move(data));
}
Value Value::new_list(std::string_view class_name) {
  return ValueAccess::new_list(detail::intern_class_name(class_name));
}
Value Value::new_tuple(std::vector<Value> items) { return ValueAccess::tuple(std::move(items)); }
Value Value::new_dict(std::string_view class_name) {
  return ValueAccess::new_dict(detail::intern_class_name(class_name));
}
Value Value::new_set() { return ValueAccess::adopt(ValueAccess::make_node<Set>(false)); }
Value Value::new_frozenset(std::vector<Value> items) {
  return ValueAccess::frozenset(std::move(items));
}

std::string Value::type_name() const {
  const std::string& cls = class_name();
  if (!cls.empty()) return cls;
  return builtin_type_name(type_);
}

// The reference points at an interned name or the shared empty string, not into this Value. Sets
// carry no name and give the empty one.
const std::string& Value::class_name() const noexcept {
  if (type_ == Type::kList || type_ == Type::kTuple) {
    return static_cast<const List*>(u_.node)->class_name();
  }
  if (type_ == Type::kDict) return static_cast<const Dict*>(u_.node)->class_name();
  return *detail::empty_class_name();
}

bool Value::is_plain_dict() const noexcept { return is_dict() && class_name().empty(); }

bool Value::is_hashable() const noexcept {
  switch (type_) {
    case Type::kByteArray:
    case Type::kList:
    case Type::kSet:
    case Type::kDict:
      return false;
    case Type::kTuple:
      // Settled when the tuple was built: (1, "a") has a hash, while (1, [2]) was marked
      // kUnhashable because of its list.
      return static_cast<const List*>(u_.node)->hash_ != detail::kUnhashable;
    default:
      return true;
  }
}

bool Value::as_bool() const {
  if (!is_bool()) throw_type("bool", *this);
  return u_.i != 0;
}

std::int64_t Value::as_int() const {
  if (!is_int()) throw_type("int", *this);
  // The repr is capped at 80 so that a huge integer cannot flood the message.
  if (big_) throw TypeError("int does not fit in 64 bits: " + repr(80));
  return u_.i;
}

const BigInt& Value::as_big_int() const {
  // Testing big_ alone is enough, since only a kInt sets it. For a plain 5 the message reads
  // "expected int outside 64 bits, got int".
  if (!big_) throw_type("int outside 64 bits", *this);
  return static_cast<const BigIntNode*>(u_.node)->value;
}

double Value::as_float() const {
  if (!is_float()) throw_type("float", *this);
  return u_.d;
}

double Value::as_number() const {
  if (is_float()) return u_.d;
  if (is_bool()) return u_.i != 0 ? 1.0 : 0.0;
  if (!is_int()) throw_type("int or float", *this);
  if (big_) return static_cast<const BigIntNode*>(u_.node)->value.to_double();
  // Above 2^53 this may round: 9007199254740993 becomes 9007199254740992.0.
  return static_cast<double>(u_.i);
}

const std::string& Value::as_str() const {
  if (!is_str()) throw_type("str", *this);
  return static_cast<const StrNode*>(u_.node)->text;
}

const std::string& Value::as_bytes() const {
  if (!is_bytes() && !is_bytearray()) throw_type("bytes", *this);
  return static_cast<const StrNode*>(u_.node)->text;
}

// Const covers the handle, not the node: an edit through this reference shows in every Value
// sharing the bytearray. No stored hash can go stale, as bytearrays are unhashable.
std::string& Value::as_bytearray() const {
  if (!is_bytearray()) throw_type("bytearray", *this);
  return static_cast<StrNode*>(u_.node)->text;
}

List& Value::as_list() const {
  if (List* l = list_ptr()) return *l;
  throw_type("list", *this);
}

Dict& Value::as_dict() const {
  if (Dict* d = dict_ptr()) return *d;
  throw_type("dict", *this);
}

Set& Value::as_set() const {
  if (Set* s = set_ptr()) return *s;
  throw_type("set", *this);
}

const std::string* Value::str_ptr() const noexcept {
  return is_str() ? &static_cast<const StrNode*>(u_.node)->text : nullptr;
}

List* Value::list_ptr() const noexcept {
  return is_list() || is_tuple() ? static_cast<List*>(u_.node) : nullptr;
}

Dict* Value::dict_ptr() const noexcept { return is_dict() ? static_cast<Dict*>(u_.node) : nullptr; }

Set* Value::set_ptr() const noexcept {
  return is_set() || is_frozenset() ? static_cast<Set*>(u_.node) : nullptr;
}

// Each call adds one reference and a separate control block, so use_count() does not tell how many
// Values share the dict. For a dict of a load, the reference keeps the whole load alive.
std::shared_ptr<Dict> Value::shared_dict() const {
  Dict* d = dict_ptr();
  if (d == nullptr) return nullptr;
  detail::add_ref(d);
  return std::shared_ptr<Dict>(d, NodeReleaser{});
}

bool Value::truthy() const noexcept {
  switch (type_) {
    case Type::kNone:
      return false;
    case Type::kBool:
      return u_.i != 0;
    case Type::kInt:
      // A big int is never zero, because zero fits in int64.
      return big_ || u_.i != 0;
    case Type::kFloat:
      // NaN counts as true and -0.0 as false, as in Python.
      return u_.d != 0.0;
    case Type::kStr:
    case Type::kBytes:
    case Type::kByteArray:
      return !static_cast<const StrNode*>(u_.node)->text.empty();
    case Type::kList:
    case Type::kTuple:
      return !static_cast<const List*>(u_.node)->empty();
    case Type::kSet:
    case Type::kFrozenSet:
      return !static_cast<const Set*>(u_.node)->empty();
    case Type::kDict:
      return !static_cast<const Dict*>(u_.node)->empty();
  }
  return false;
}

bool Value::is(const Value& other) const noexcept {
  // True and 1 differ here although == finds them equal. Unequal big_ flags settle it too, since
  // no integer has both forms.
  if (type_ != other.type_ || big_ != other.big_) return false;
  switch (type_) {
    case Type::kNone:
      return true;
    case Type::kBool:
    case Type::kInt:
      if (big_) return u_.node == other.u_.node || as_big_int() == other.as_big_int();
      return u_.i == other.u_.i;
    case Type::kFloat:
      // Comparing bits makes a NaN identical to a copy of itself and tells 0.0 from -0.0; == on
      // doubles would do neither.
      return std::bit_cast<std::uint64_t>(u_.d) == std::bit_cast<std::uint64_t>(other.u_.d);
    case Type::kStr:
    case Type::kBytes:
      return u_.node == other.u_.node || static_cast<const StrNode*>(u_.node)->text ==
                                             static_cast<const StrNode*>(other.u_.node)->text;
    default:
      // Mutable bytearrays and all containers compare by node, so two separate empty lists are not
      // identical.
      return u_.node == other.u_.node;
  }
}

}  // namespace siteshelper::utils
