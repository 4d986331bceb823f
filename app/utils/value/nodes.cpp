// The life of heap-held values: interned class names, iterative release, and the builders
// of the immutable containers whose hash is fixed when they are made.
#include <new>
#include <unordered_set>

#include "app/utils/mutex.h"
#include "app/utils/value/hash_internal.h"
#include "app/utils/value/node_internal.h"
#include "app/utils/value/value.h"

namespace siteshelper::utils {

using detail::BigIntNode;
using detail::LoadArena;
using detail::Node;
using detail::StrNode;

namespace {

struct NameTable {
  Mutex mutex;
  // Node-based: element addresses are stable.
  std::unordered_set<std::string> names SITES_GUARDED_BY(mutex);
};

NameTable& name_table() {
  static NameTable* table = new NameTable();  // never destroyed: names outlive all values
  return *table;
}

const std::string kEmptyName;

}  // namespace

namespace detail {

const std::string* intern_class_name(std::string_view name) {
  if (name.empty()) return &kEmptyName;
  NameTable& t = name_table();
  MutexLock lock(t.mutex);
  // After a fork() that caught another thread adding a name, the set may be half-changed: it
  // is left as it is (the names it holds stay valid) and a new one started.
  if (lock.held_at_fork()) new (&t.names) std::unordered_set<std::string>();
  return &*t.names.emplace(name).first;
}

const std::string* empty_class_name() noexcept { return &kEmptyName; }

namespace {

bool is_leaf(const Node* n) {
  switch (n->type) {
    case Type::kList:
    case Type::kTuple:
      return static_cast<const List*>(n)->empty();
    case Type::kDict:
      return static_cast<const Dict*>(n)->empty();
    case Type::kSet:
    case Type::kFrozenSet:
      return static_cast<const Set*>(n)->empty();
    default:
      return true;
  }
}

}  // namespace

namespace {

// A stack of nodes kept in blocks under 1 KiB, the first one inline. Growing a
// std::vector instead would ask malloc for ever larger blocks, and each such request makes
// glibc consolidate the free lists that the nodes just freed filled up: quadratic work
// when a large value is freed.
class NodeStack {
 public:
  NodeStack() = default;
  NodeStack(const NodeStack&) = delete;
  NodeStack& operator=(const NodeStack&) = delete;
  ~NodeStack() {
    while (top_ != &first_) {
      Block* b = top_;
      top_ = b->next;
      delete b;
    }
    delete spare_;
  }
  void push(Node* n) {
    if (top_->count == kPerBlock) grow();
    top_->items[top_->count++] = n;
  }
  Node* pop() {
    while (top_->count == 0) {
      if (top_ == &first_) return nullptr;
      Block* b = top_;
      top_ = b->next;
      delete spare_;
      spare_ = b;
    }
    return top_->items[--top_->count];
  }

 private:
  static constexpr std::size_t kPerBlock = 112;
  struct Block {
    Block* next = nullptr;
    std::size_t count = 0;
    Node* items[kPerBlock];
  };
  void grow() {
    Block* b = spare_ != nullptr ? spare_ : new Block;
    spare_ = nullptr;
    b->next = top_;
    b->count = 0;
    top_ = b;
  }

  Block first_;
  Block* top_ = &first_;
  Block* spare_ = nullptr;
};

// Drops one reference; true when it was the last. A count of 1 seen by the holder of that
// reference cannot change under it, which spares the locked instruction in the common case.
bool drop_ref(Node* n) {
  if ((n->refs.load(std::memory_order_acquire) & kRefCount) == 1) return true;
  return (n->refs.fetch_sub(1, std::memory_order_acq_rel) & kRefCount) == 1;
}

void free_one(Node* n, NodeStack& work) {
  auto drop = [&work](Value& v) {
    Node* c = ValueAccess::node(v);
    if (c == nullptr) return;
    // Forget the child without touching its count here, then drop the reference.
    const bool borrowed = ValueAccess::borrowed(v);
    ValueAccess::forget(v);
    if (borrowed) return;
    if (LoadArena::is_arena_node(c)) {
      LoadArena::of(c)->release();
      return;
    }
    if (drop_ref(c)) {
      if (is_leaf(c)) {
        free_one(c, work);  // leaves have no children: no recursion beyond one level
      } else {
        work.push(c);
      }
    }
  };
  ValueAccess::for_each_held(n, drop);
  switch (n->type) {
    case Type::kInt:
      delete static_cast<BigIntNode*>(n);
      return;
    case Type::kStr:
    case Type::kBytes:
    case Type::kByteArray:
      delete static_cast<StrNode*>(n);
      return;
    case Type::kList:
    case Type::kTuple:
      delete static_cast<List*>(n);
      return;
    case Type::kSet:
    case Type::kFrozenSet:
      delete static_cast<Set*>(n);
      return;
    case Type::kDict:
      delete static_cast<Dict*>(n);
      return;
    default:
      return;
  }
}

}  // namespace

void arena_add_ref(Node* n) noexcept { LoadArena::of(n)->add_ref(); }

void reborrow(Value& v, const Node* old) noexcept {
  Node* n = ValueAccess::node(v);
  if (n == nullptr || !LoadArena::is_arena_node(n)) return;
  // old was borrowed in the slot, so it is of the slot's container's load.
  ValueAccess::settle(old, v);
}

void release(Node* n) noexcept {
  if (LoadArena::is_arena_node(n)) {
    LoadArena::of(n)->release();
    return;
  }
  if (!drop_ref(n)) return;
  NodeStack work;
  free_one(n, work);
  while (Node* next = work.pop()) free_one(next, work);
}

}  // namespace detail

Value ValueAccess::tuple(std::vector<Value> items) {
  auto* l = make_node<List>(std::string_view(), true);
  Value v = adopt(l);
  l->hash_ = detail::kUnhashable;
  bool hashable = true;
  for (const Value& item : items) {
    if (!item.is_hashable()) {
      hashable = false;
      break;
    }
  }
  l->items_ = std::move(items);
  for (Value& item : l->items_) settle(l, item);
  if (hashable) l->hash_ = detail::tuple_hash(l->items_);
  return v;
}

Value ValueAccess::frozenset(std::vector<Value> items) {
  auto* s = make_node<Set>(true);
  Value v = adopt(s);
  s->reserve(items.size());
  // Items are added while the set is still open; it is frozen once complete.
  s->type = Type::kSet;
  for (Value& item : items) s->add(std::move(item));
  s->type = Type::kFrozenSet;
  s->hash_ = detail::frozenset_hash(s->items_);
  return v;
}

}  // namespace siteshelper::utils
