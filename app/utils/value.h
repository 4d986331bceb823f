// A dynamically typed value for everything a pickle stream can hold as data.
//
// Scalars (none, bool, int, float, str, bytes) are held by value. Containers (list, tuple,
// set, frozenset, dict, bytearray) are held through shared pointers: copying a Value copies
// the reference, never the container, so two Values can name the same object, just as two
// Python names can. Use `is()` to test identity and `==` to test equality.
//
// Thread-safety: a Value is no safer than a Python object. Concurrent reads are fine;
// a write to a container must not overlap any other access to that container.
#ifndef APP_UTILS_VALUE_H_
#define APP_UTILS_VALUE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app::utils {

enum class Type : std::uint8_t {
  kNone,
  kBool,
  kInt,
  kFloat,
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

class BigInt;
class List;
class Dict;
class Set;

class Value {
 public:
  Value() noexcept;  // None
  Value(std::nullptr_t) noexcept;
  Value(bool b) noexcept;
  Value(int i) noexcept;
  Value(std::int64_t i) noexcept;
  Value(double d) noexcept;
  Value(std::string text);  // UTF-8 text (Python str)
  Value(std::string_view text);
  Value(const char* text);
  Value(BigInt i);  // normalised: values that fit in int64 use the fast path

  static Value bytes(std::string data);
  static Value bytearray(std::string data);
  // class_name is empty for a builtin list/dict, else the allow-listed class, e.g.
  // "collections.OrderedDict" or "ruamel.yaml.comments.CommentedMap".
  static Value new_list(std::string class_name = {});
  static Value new_tuple(std::vector<Value> items);
  static Value new_dict(std::string class_name = {});
  static Value new_set();
  static Value new_frozenset(std::vector<Value> items);  // TypeError on unhashable items

  Type type() const noexcept;
  // The Python type name: "NoneType", "bool", "int", "float", "str", "bytes", "bytearray",
  // "list", "tuple", "set", "frozenset", "dict", or the class name of a named container.
  std::string type_name() const;
  // Empty for builtins, the allow-listed class name otherwise (lists and dicts only).
  const std::string& class_name() const noexcept;

  bool is_none() const noexcept;
  bool is_bool() const noexcept;
  bool is_int() const noexcept;  // bool is not an int here (unlike Python's isinstance)
  bool is_float() const noexcept;
  bool is_str() const noexcept;
  bool is_bytes() const noexcept;
  bool is_bytearray() const noexcept;
  bool is_list() const noexcept;  // builtin or named list
  bool is_tuple() const noexcept;
  bool is_set() const noexcept;
  bool is_frozenset() const noexcept;
  bool is_dict() const noexcept;       // builtin or named mapping
  bool is_plain_dict() const noexcept; // a builtin dict, not an instance of a mapping class

  // Checked access: throws TypeError naming the expected and the actual type.
  bool as_bool() const;
  std::int64_t as_int() const;  // TypeError also when the integer does not fit
  const BigInt& as_big_int() const;  // only for integers outside int64
  double as_float() const;
  const std::string& as_str() const;
  const std::string& as_bytes() const;  // bytes or bytearray contents
  std::string& as_bytearray();
  List& as_list() const;   // list or tuple
  Dict& as_dict() const;
  Set& as_set() const;     // set or frozenset

  // Non-throwing access: nullptr when the type differs.
  const std::string* str_ptr() const noexcept;
  List* list_ptr() const noexcept;
  Dict* dict_ptr() const noexcept;
  Set* set_ptr() const noexcept;
  std::shared_ptr<Dict> shared_dict() const noexcept;  // the same object, shared
  std::shared_ptr<List> shared_list() const noexcept;

  // Python truthiness: false for None, False, 0, 0.0, and empty str/bytes/containers.
  bool truthy() const noexcept;
  // Identity: the same container object, or equal scalars.
  bool is(const Value& other) const noexcept;
  // Python equality (1 == 1.0 == True; dicts compare without regard to order).
  friend bool operator==(const Value& a, const Value& b);
  // Python hash; throws TypeError for unhashable values (list, dict, set, bytearray).
  std::size_t hash() const;
  // A Python-like repr, for messages and debugging. Cycles print as "[...]" / "{...}".
  std::string repr() const;

  ~Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;

 private:
  struct Rep;
  // Implementation detail; see value.cpp.
  alignas(8) unsigned char storage_[24];
};

}  // namespace app::utils

#endif  // APP_UTILS_VALUE_H_
