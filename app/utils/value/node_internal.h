// Internals of the value model shared by its own sources and the pickle reader and writer:
// the text and big-int nodes, and access to the private parts of Value and the containers.
#ifndef SITESHELPER_UTILS_VALUE_NODE_INTERNAL_H_
#define SITESHELPER_UTILS_VALUE_NODE_INTERNAL_H_

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/utils/value/arena_internal.h"
#include "app/utils/value/value.h"

namespace siteshelper::utils {

namespace detail {

// str, bytes and bytearray.
struct StrNode : Node {
  StrNode(Type t, std::string s) : Node(t), text(std::move(s)) {}
  std::string text;
  // The hash of a str or bytes once computed, 0 before: keys are hashed at every insertion
  // and lookup, and one key object is shared by the many dicts that have the key. Relaxed
  // atomics, as two threads may compute it at once (they store the same value).
  mutable std::atomic<std::size_t> hash{0};
};

struct BigIntNode : Node {
  explicit BigIntNode(BigInt v) : Node(Type::kInt), value(std::move(v)) {}
  BigInt value;
};

// The process-wide copy of a class name; empty names give the same empty string.
const std::string* intern_class_name(std::string_view name);

// TypeError "unhashable type: '<type>'".
[[noreturn]] void throw_unhashable(const Value& v);

}  // namespace detail

// Access to the private parts of Value and the containers, for this library's own code.
struct ValueAccess {
  static detail::Node* node(const Value& v) noexcept {
    return v.holds_node() ? v.u_.node : nullptr;
  }
  // Takes ownership of one reference to n.
  static Value adopt(detail::Node* n) noexcept {
    Value v;
    v.type_ = n->type;
    v.big_ = n->type == Type::kInt;
    v.u_.node = n;
    return v;
  }
  // -- borrowed references (see "Memory of loaded values" in value.h)
  static bool borrowed(const Value& v) noexcept { return v.borrowed_; }
  // Another borrowed reference to what v (a reference of the load being built) names.
  static Value borrowed_copy(const Value& v) noexcept { return Value(Value::BorrowedTag{}, v); }
  // A borrowed reference to n, a node of the load being built.
  static Value borrowed_of(detail::Node* n) noexcept { return Value(Value::BorrowedTag{}, n); }
  // Makes v, a reference of the loader to a value of the load being built, borrowed.
  static void borrow(Value& v) noexcept {
    detail::Node* n = node(v);
    if (n == nullptr || v.borrowed_ || !detail::LoadArena::is_arena_node(n)) return;
    detail::LoadArena* arena = detail::LoadArena::of(n);
    if (arena != detail::LoadArena::current()) return;
    arena->release_not_last();
    v.borrowed_ = true;
  }
  // The slot v of `container` has just been given a value: a counted reference to a node of
  // the container's own load becomes borrowed. The caller holds the container through a
  // counted reference, so this is never the load's last one.
  static void settle(const detail::Node* container, Value& v) noexcept {
    if (!detail::LoadArena::is_arena_node(container)) return;
    detail::Node* n = node(v);
    if (n == nullptr || v.borrowed_ || !detail::LoadArena::is_arena_node(n)) return;
    detail::LoadArena* arena = detail::LoadArena::of(n);
    if (arena != detail::LoadArena::of(container)) return;
    arena->release_not_last();
    v.borrowed_ = true;
  }
  // The reference v holds, borrowed or not, to be moved as it is into another slot of the
  // same load (Value(detail::Raw)); v is left empty.
  static detail::Raw raw(Value& v) noexcept { return detail::Raw(v); }
  // Forgets v's reference without releasing it (the arena is releasing everything).
  static void forget(Value& v) noexcept { v.forget(); }

  // Makes the vector's room at least `need`, moving its items as they are (a std::vector
  // would copy borrowed references into counted ones). Twofold growth unless `exact`.
  static void grow(std::vector<Value>& v, std::size_t need, bool exact = false) {
    if (need <= v.capacity()) return;
    std::vector<Value> fresh;
    fresh.reserve(exact ? need : std::max(need, 2 * v.capacity()));
    for (Value& x : v) fresh.emplace_back(raw(x));
    v.swap(fresh);
  }
  // A new last entry taking key's and value's references as they are (room must be there
  // for it not to move the others).
  static void emplace(std::vector<Dict::Entry>& v, Value& key, Value& value) {
    Dict::Entry& e = v.emplace_back();
    new (&e.key) Value(raw(key));
    new (&e.value) Value(raw(value));
  }
  static void grow(std::vector<Dict::Entry>& v, std::size_t need, bool exact = false) {
    if (need <= v.capacity()) return;
    std::vector<Dict::Entry> fresh;
    fresh.reserve(exact ? need : std::max(need, 2 * v.capacity()));
    for (Dict::Entry& e : v) emplace(fresh, e.key, e.value);
    v.swap(fresh);
  }
  // The containers' insertions for the loader, taking its references as they are.
  static void append(List& l, Value& v) { l.append(v); }
  static void set(Dict& d, Value& key, Value& value) { d.set_from(key, value); }
  static bool add(Set& s, Value& item) { return s.add_from(item); }

  // A new node: in the arena current on this thread (see arena_internal.h), else on the
  // heap. It comes with one reference, the caller's (for an arena node, one of its arena).
  template <typename T, typename... Args>
  static T* make_node(Args&&... args) {
    detail::LoadArena* arena = detail::LoadArena::current();
    if (arena == nullptr) return new T(std::forward<Args>(args)...);
    void* p = arena->allocate(sizeof(T));
    T* n;
    try {
      n = new (p) T(std::forward<Args>(args)...);
    } catch (...) {
      // A hole the arena's final pass steps over.
      auto* hole = new (p) detail::Node(Type::kNone);
      hole->refs.store(detail::LoadArena::marks(sizeof(T)), std::memory_order_relaxed);
      throw;
    }
    n->refs.store(detail::LoadArena::marks(sizeof(T)), std::memory_order_relaxed);
    arena->add_ref();
    return n;
  }
  static Value str_of(Type t, std::string s) {
    return adopt(make_node<detail::StrNode>(t, std::move(s)));
  }
  static Value new_list(const std::string* class_name) {
    auto* l = make_node<List>();
    l->class_name_ = class_name;
    return adopt(l);
  }
  static Value new_dict(const std::string* class_name) {
    auto* d = make_node<Dict>();
    d->class_name_ = class_name;
    return adopt(d);
  }
  static std::vector<Value>& items(List& l) noexcept { return l.items_; }
  static std::vector<Value>& items(Set& s) noexcept { return s.items_; }
  static std::vector<Dict::Entry>& entries(Dict& d) noexcept { return d.entries_; }
  // Builds a tuple or frozenset from items; TypeError for an unhashable frozenset item.
  static Value tuple(std::vector<Value> items);
  static Value frozenset(std::vector<Value> items);

  // Calls f on every value a container node holds (keys before their values); nothing for
  // the other nodes. The one walk over a node's references that both ways of freeing use.
  template <typename F>
  static void for_each_held(detail::Node* n, F&& f) {
    switch (n->type) {
      case Type::kList:
      case Type::kTuple:
        for (Value& v : static_cast<List*>(n)->items_) f(v);
        return;
      case Type::kSet:
      case Type::kFrozenSet:
        for (Value& v : static_cast<Set*>(n)->items_) f(v);
        return;
      case Type::kDict:
        for (Dict::Entry& e : static_cast<Dict*>(n)->entries_) {
          f(e.key);
          f(e.value);
        }
        return;
      default:
        return;
    }
  }
};

}  // namespace siteshelper::utils

#endif  // SITESHELPER_UTILS_VALUE_NODE_INTERNAL_H_
