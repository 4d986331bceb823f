#include <algorithm>
#include <cstdlib>
#include <new>

#include "app/utils/huge_pages.h"
#include "app/utils/value/arena_internal.h"
#include "app/utils/value/node_internal.h"

namespace siteshelper::utils::detail {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Regions double from one block up to this, so that a small load takes little memory and
// a large one few regions.
constexpr std::size_t kMaxRegion = std::size_t{32} << 20;

// Arenas whose last outside reference went while another arena was being freed on this
// thread: freeing one can release the last reference to another (a loaded value stored in
// a container of another load), and the loop in reclaim() frees them one after the other
// instead of nesting.
thread_local LoadArena* pending = nullptr;
thread_local bool reclaiming = false;

// Drops a reference held by a node of an arena being freed: borrowed ones are only
// forgotten, counted ones released (which may queue another arena, see above).
void drop(Value& v) noexcept {
  Node* n = ValueAccess::node(v);
  if (n == nullptr) return;
  const bool borrowed = ValueAccess::borrowed(v);
  ValueAccess::forget(v);
  if (!borrowed) release(n);
}

// Releases what one node holds and runs its destructor; its memory stays with the arena.
void free_node(Node* n) noexcept {
  ValueAccess::for_each_held(n, drop);
  switch (n->type) {
    case Type::kNone:  // a hole where making a node failed
      return;
    case Type::kInt:
      static_cast<BigIntNode*>(n)->~BigIntNode();
      return;
    case Type::kStr:
    case Type::kBytes:
    case Type::kByteArray:
      static_cast<StrNode*>(n)->~StrNode();
      return;
    case Type::kList:
    case Type::kTuple:
      static_cast<List*>(n)->~List();
      return;
    case Type::kSet:
    case Type::kFrozenSet:
      static_cast<Set*>(n)->~Set();
      return;
    case Type::kDict:
      static_cast<Dict*>(n)->~Dict();
      return;
    default:
      return;
  }
}

}  // namespace

thread_local LoadArena* LoadArena::current_ = nullptr;

LoadArena::Scope::Scope() : arena_(new LoadArena()), previous_(current_) { current_ = arena_; }

LoadArena::Scope::~Scope() {
  current_ = previous_;
  arena_->finish();
}

LoadArena::~LoadArena() {
  for (const Region& region : regions_) std::free(region.start);
}

void* LoadArena::allocate(std::size_t size) {
  size = (size + kAlign - 1) & ~(kAlign - 1);
  if (static_cast<std::size_t>(block_end_ - next_) < size) next_block();
  void* p = next_;
  next_ += size;
  return p;
}

void LoadArena::next_block() {
  blocks_.reserve(blocks_.size() + 1);
  if (region_next_ == region_end_) {
    const std::size_t size = std::clamp(reserved_, kBlockSize, kMaxRegion);
    const std::size_t align = size >= kHugePage ? kHugePage : kBlockSize;
    regions_.reserve(regions_.size() + 1);
    void* region = std::aligned_alloc(align, size);
    if (region == nullptr) throw std::bad_alloc();
    if (size >= kHugePage) advise_huge_pages(region, size);
    regions_.push_back({region, size});
    reserved_ += size;
    region_next_ = static_cast<char*>(region);
    region_end_ = region_next_ + size;
  }
  if (!blocks_.empty()) blocks_.back()->end = next_;
  auto* header = new (region_next_) Header{this, nullptr};
  blocks_.push_back(header);
  next_ = region_next_ + sizeof(Header);
  block_end_ = region_next_ + kBlockSize;
  region_next_ = block_end_;
}

void LoadArena::release() noexcept {
  if (building_) {
    --building_refs_;
    return;
  }
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) reclaim(this);
}

void LoadArena::finish() noexcept {
  if (!blocks_.empty()) blocks_.back()->end = next_;
  building_ = false;
  if (building_refs_ == 0) {
    reclaim(this);
    return;
  }
  refs_.store(building_refs_, std::memory_order_release);
}

void LoadArena::free_nodes() noexcept {
  for (Header* block : blocks_) {
    char* p = reinterpret_cast<char*>(block) + sizeof(Header);
    while (p < block->end) {
      auto* n = reinterpret_cast<Node*>(p);
      p += (n->refs.load(std::memory_order_relaxed) & kRefCount) * kAlign;
      free_node(n);
    }
  }
}

void LoadArena::reclaim(LoadArena* arena) noexcept {
  arena->next_pending_ = pending;
  pending = arena;
  if (reclaiming) return;
  reclaiming = true;
  while (pending != nullptr) {
    LoadArena* next = pending;
    pending = next->next_pending_;
    next->free_nodes();
    delete next;
  }
  reclaiming = false;
}

}  // namespace siteshelper::utils::detail
