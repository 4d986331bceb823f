// The containers of the value model: List (list and tuple), Dict and Set (set and
// frozenset). Include app/utils/value/value.h; it brings this header in.
#ifndef SITESHELPER_UTILS_VALUE_CONTAINERS_H_
#define SITESHELPER_UTILS_VALUE_CONTAINERS_H_

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/utils/export.h"
#include "app/utils/value/value.h"

namespace siteshelper::utils {

namespace detail {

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

// Containers. They are made through Value::new_list()/new_dict()/... and reached through
// as_list()/as_dict()/..., and are not copyable: a container is an object with identity.

class SITESHELPER_EXPORT List : public detail::Node {
 public:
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
  // Made only through Value, which owns its reference count: a List on the stack or in a
  // std::shared_ptr of its own could not be wrapped in a Value.
  explicit List(std::string_view class_name = {}, bool tuple = false);
  void require_mutable() const;
  void append(Value& v);  // takes v's reference as it is (see ValueAccess::raw)

  std::vector<Value> items_;
  union {
    const std::string* class_name_;  // lists: interned, lives for the process
    std::size_t hash_;               // tuples: computed once when built (SIZE_MAX: unhashable)
  };
};

class SITESHELPER_EXPORT Dict : public detail::Node {
 public:
  struct Entry {
    Value key;
    Value value;
  };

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
  // The value under the key, or `fallback` when it is absent: a copy (of the reference, for
  // containers) either way. TypeError for an unhashable key.
  Value value(const Value& key, Value fallback) const;
  Value value(std::string_view text_key, Value fallback) const;
  template <typename N>
  requires std::is_arithmetic_v<N> Value value(N key, Value fallback)
  const { return value(Value(key), std::move(fallback)); }
  template <detail::TextKey S>
  Value value(const S& text_key, Value fallback) const {
    return value(std::string_view(text_key), std::move(fallback));
  }
  // Where a text key is in entries(), npos when absent, and the value there: for a caller
  // that comes back to the same entry without a lookup, having checked that
  // entries()[pos].key is still its key (an erase() moves later entries up).
  static constexpr std::size_t npos = SIZE_MAX;
  std::size_t position(std::string_view text_key) const noexcept { return locate(text_key); }
  Value& value_at(std::size_t pos) noexcept { return entries_[pos].value; }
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
  explicit Dict(std::string_view class_name = {});  // made only through Value, as List
  std::size_t locate(const Value& key, std::size_t hash) const;
  std::size_t locate(std::string_view text_key) const noexcept;
  void rebuild_index();
  void set_from(Value& key, Value& value);  // takes the references as they are, as List

  const std::string* class_name_;  // interned, lives for the process
  std::vector<Entry> entries_;
  // Open addressing over entries_: a 32-bit tag of the hash above position + 1, 0 for
  // empty. Small dicts have no index and are searched linearly.
  detail::SlotIndex index_;
};

class SITESHELPER_EXPORT Set : public detail::Node {
 public:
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
  explicit Set(bool frozen = false);  // made only through Value, as List
  std::size_t locate(const Value& item, std::size_t hash) const;
  void rebuild_index();
  bool add_from(Value& item);  // takes the reference as it is, as List

  std::vector<Value> items_;
  detail::SlotIndex index_;  // as in Dict
  std::size_t hash_ = 0;     // frozensets: computed once when built
};

}  // namespace siteshelper::utils

#endif  // SITESHELPER_UTILS_VALUE_CONTAINERS_H_
