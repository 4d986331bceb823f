// The per-load arena: everything one load builds comes from large blocks owned by the load,
// and goes back as a whole.
//
// A node made while a LoadArena is current on the thread (a pickle load sets one for its
// run) is placed in the arena and marked (kArenaNode in Node::refs, whose other bits then
// hold the node's size). Such a node has no count of its own: the arena counts the
// references to any of its nodes from outside it (see "Memory of loaded values" in
// value.h), and references from its own containers to its own nodes are borrowed. When
// the count drops to zero after the load, one pass over the blocks releases what the nodes
// hold (their buffers, and counted references to values outside the arena) and the blocks
// go back: cycles inside the load need no breaking.
//
// While the scope lasts, only its thread can reach the arena's nodes (none has been handed
// out), so the count is kept plainly and never frees; afterwards it is atomic.
//
// Blocks are kBlockSize bytes aligned to that size, each opening with a header that names
// the arena, so a node finds its arena from its own address. They are carved out of
// regions that grow with the load; regions of 2 MiB and more are aligned for, and offered
// to, transparent huge pages, so a large load faults its fresh memory in 2 MiB at a time.
#ifndef SITESHELPER_UTILS_VALUE_ARENA_INTERNAL_H_
#define SITESHELPER_UTILS_VALUE_ARENA_INTERNAL_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/utils/value/value.h"

namespace siteshelper::utils::detail {

class LoadArena {
 public:
  static constexpr std::size_t kBlockSize = std::size_t{64} << 10;
  static constexpr std::size_t kAlign = 16;

  LoadArena(const LoadArena&) = delete;
  LoadArena& operator=(const LoadArena&) = delete;

  // Makes an arena and makes it current on this thread until the scope ends. When the scope
  // ends, the arena lives on for as long as a reference from outside does.
  class Scope {
   public:
    Scope();
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    LoadArena* arena_;
    LoadArena* previous_;
  };

  // The arena current on this thread, or null.
  static LoadArena* current() noexcept { return current_; }
  // The arena of a node marked kArenaNode.
  static LoadArena* of(const Node* n) noexcept {
    const auto block = reinterpret_cast<std::uintptr_t>(n) & ~(kBlockSize - 1);
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the header at the start of the node's block
    return reinterpret_cast<const Header*>(block)->arena;
  }
  static bool is_arena_node(const Node* n) noexcept {
    return (n->refs.load(std::memory_order_relaxed) & kArenaNode) != 0;
  }
  // Room for a node of `size` bytes (at most a block less its header), kAlign-aligned.
  // Throws std::bad_alloc.
  void* allocate(std::size_t size);
  // The marks of a node made at p (or of a hole where making one failed).
  static std::uint32_t marks(std::size_t size) noexcept {
    return kArenaNode | static_cast<std::uint32_t>((size + kAlign - 1) / kAlign);
  }

  void add_ref() noexcept {
    if (building_) {
      ++building_refs_;
    } else {
      refs_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // Drops a reference from outside; the last one after the load frees the arena.
  void release() noexcept;
  // Drops a reference that the caller knows is not the last (one turned borrowed).
  void release_not_last() noexcept {
    if (building_) {
      --building_refs_;
    } else {
      refs_.fetch_sub(1, std::memory_order_relaxed);
    }
  }

 private:
  struct alignas(kAlign) Header {
    LoadArena* arena;
    char* end;  // of the nodes in this block, set when the next block starts
  };
  LoadArena() = default;
  ~LoadArena();
  void next_block();
  void finish() noexcept;  // the scope ended
  void free_nodes() noexcept;
  static void reclaim(LoadArena* arena) noexcept;

  static thread_local LoadArena* current_;

  char* next_ = nullptr;
  char* block_end_ = nullptr;
  char* region_next_ = nullptr;
  char* region_end_ = nullptr;
  std::size_t reserved_ = 0;  // bytes of all regions
  struct Region {
    void* start;
    std::size_t size;
  };
  std::vector<Region> regions_;
  std::vector<Header*> blocks_;
  bool building_ = true;
  std::size_t building_refs_ = 0;
  std::atomic<std::size_t> refs_{0};
  LoadArena* next_pending_ = nullptr;  // in the queue of arenas being freed on this thread
};

}  // namespace siteshelper::utils::detail

#endif  // SITESHELPER_UTILS_VALUE_ARENA_INTERNAL_H_
