// Internals of the value model shared by its own sources and the pickle reader and writer:
// the text and big-int nodes, and access to the private parts of Value and the containers.
#ifndef APP_UTILS_VALUE_NODE_INTERNAL_H_
#define APP_UTILS_VALUE_NODE_INTERNAL_H_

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

namespace app::utils {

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

// Reference counting for code that owns every node it touches (a reader building a value
// no other thread can see yet): plain loads and stores instead of locked instructions.
inline void local_add_ref(Node* n) noexcept {
  n->refs.store(n->refs.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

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
  // A copy whose reference count is raised without a locked instruction (see
  // detail::local_add_ref).
  static Value local_copy(const Value& v) noexcept {
    Value c;
    c.type_ = v.type_;
    c.big_ = v.big_;
    c.u_ = v.u_;
    if (c.holds_node()) detail::local_add_ref(c.u_.node);
    return c;
  }
  // Drops v's reference in the same way; frees the node when it was the last one.
  static void local_release(Value& v) noexcept {
    detail::Node* n = node(v);
    if (n == nullptr) return;
    std::uint32_t refs = n->refs.load(std::memory_order_relaxed);
    if ((refs & detail::kRefCount) == 1) {
      v = Value();
      return;
    }
    n->refs.store(refs - 1, std::memory_order_relaxed);
    v.type_ = Type::kNone;  // forget the node without touching the count again
    v.big_ = false;
  }
  // A new node: in the arena current on this thread (see arena_internal.h), else on the
  // heap. Its count is one reference, the caller's.
  template <typename T, typename... Args>
  static T* make_node(Args&&... args) {
    detail::LoadArena* arena = detail::LoadArena::current();
    if (arena == nullptr) return new T(std::forward<Args>(args)...);
    T* n = new (arena->allocate(sizeof(T))) T(std::forward<Args>(args)...);
    arena->node_made();
    n->refs.store(1 | detail::kArenaNode, std::memory_order_relaxed);
    return n;
  }
  // Runs a dead node's destructor and gives its memory back to the heap or its arena.
  template <typename T>
  static void destroy(T* n) noexcept {
    if ((n->refs.load(std::memory_order_relaxed) & detail::kArenaNode) == 0) {
      delete n;
      return;
    }
    n->~T();
    detail::LoadArena::node_freed(n, sizeof(T));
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
};

}  // namespace app::utils

#endif  // APP_UTILS_VALUE_NODE_INTERNAL_H_
