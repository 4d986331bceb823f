#include <algorithm>
#include <cstdlib>
#include <new>

#include "app/utils/huge_pages.h"
#include "app/utils/value/arena_internal.h"

#if defined(__SANITIZE_ADDRESS__)
#define SITES_ARENA_POISON 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SITES_ARENA_POISON 1
#endif
#endif
#if defined(SITES_ARENA_POISON)
#include <sanitizer/asan_interface.h>
// Memory of a dead node stays with the arena: poisoned, so that a use after free is still
// caught under AddressSanitizer.
#define SITES_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#else
#define SITES_POISON(p, n) ((void)(p), (void)(n))
#endif

namespace app::utils::detail {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Regions double from one block up to this, so that a small load takes little memory and
// a large one few regions.
constexpr std::size_t kMaxRegion = std::size_t{32} << 20;

}  // namespace

thread_local LoadArena* LoadArena::current_ = nullptr;

LoadArena::Scope::Scope() : arena_(new LoadArena()), previous_(current_) { current_ = arena_; }

LoadArena::Scope::~Scope() {
  current_ = previous_;
  arena_->finish();
}

LoadArena::~LoadArena() {
  for (const Region& region : regions_) {
    // Unpoisoned before it goes back: the heap's own checks take over.
#if defined(SITES_ARENA_POISON)
    ASAN_UNPOISON_MEMORY_REGION(region.start, region.size);
#endif
    std::free(region.start);
  }
}

void* LoadArena::allocate(std::size_t size) {
  size = (size + 15) & ~std::size_t{15};
  if (static_cast<std::size_t>(block_end_ - next_) < size) next_block();
  void* p = next_;
  next_ += size;
  return p;
}

void LoadArena::next_block() {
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
  new (region_next_) Header{this};
  next_ = region_next_ + sizeof(Header);
  block_end_ = region_next_ + kBlockSize;
  region_next_ = block_end_;
}

void LoadArena::node_freed(void* node, std::size_t size) noexcept {
  SITES_POISON(node, size);
  const auto block = reinterpret_cast<std::uintptr_t>(node) & ~(kBlockSize - 1);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the header at the start of the node's block
  LoadArena* arena = reinterpret_cast<const Header*>(block)->arena;
  if (arena->building_) {
    --arena->building_nodes_;
    return;
  }
  if (arena->live_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete arena;
}

void LoadArena::finish() noexcept {
  building_ = false;
  if (building_nodes_ == 0) {
    delete this;
    return;
  }
  live_.store(building_nodes_, std::memory_order_release);
}

}  // namespace app::utils::detail
