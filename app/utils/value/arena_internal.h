// The per-load arena: the nodes one load builds come from large blocks owned by the load
// instead of one malloc each.
//
// Nodes keep their reference counts; what changes is where their memory comes from and
// when it goes back. A node made while a LoadArena is current on the thread (a pickle
// load sets one for its run) is placed in the arena and marked in its count (kArenaNode).
// When such a node dies its destructor runs as usual (freeing its own buffers), but its
// memory stays with the arena, which gives back all its blocks once every node in it has
// died. So a value that outlives its load (a caller's copy of any part of it) keeps the
// whole arena's memory alive until that last reference goes.
//
// Blocks are kBlockSize bytes aligned to that size, each opening with a header that names
// the arena, so a node finds its arena from its own address. They are carved out of
// regions that grow with the load; regions of 2 MiB and more are aligned for, and offered
// to, transparent huge pages, so a large load faults its fresh memory in 2 MiB at a time.
#ifndef APP_UTILS_VALUE_ARENA_INTERNAL_H_
#define APP_UTILS_VALUE_ARENA_INTERNAL_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/utils/value/value.h"

namespace app::utils::detail {

// The bit of Node::refs that marks a node placed in an arena; the count is the other bits.
constexpr std::uint32_t kArenaNode = std::uint32_t{1} << 31;
constexpr std::uint32_t kRefCount = kArenaNode - 1;

class LoadArena {
 public:
  static constexpr std::size_t kBlockSize = std::size_t{64} << 10;

  LoadArena(const LoadArena&) = delete;
  LoadArena& operator=(const LoadArena&) = delete;

  // Makes an arena and makes it current on this thread until the scope ends. When the scope
  // ends, the arena lives on for as long as any node placed in it does.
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
  // Room for a node of `size` bytes (at most a block less its header), 16-byte aligned.
  // Throws std::bad_alloc. The node counts once it is made (node_made()).
  void* allocate(std::size_t size);
  void node_made() noexcept { ++building_nodes_; }
  // Called by a dying node of `size` bytes placed in an arena, after its destructor ran.
  static void node_freed(void* node, std::size_t size) noexcept;

 private:
  struct alignas(16) Header {
    LoadArena* arena;
  };
  LoadArena() = default;
  ~LoadArena();
  void next_block();
  void finish() noexcept;  // the scope ended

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
  // While the scope lasts only its thread makes and frees the arena's nodes (none has been
  // handed out), so it counts them plainly; afterwards live_ counts them for all threads.
  bool building_ = true;
  std::size_t building_nodes_ = 0;
  std::atomic<std::size_t> live_{0};
};

}  // namespace app::utils::detail

#endif  // APP_UTILS_VALUE_ARENA_INTERNAL_H_
