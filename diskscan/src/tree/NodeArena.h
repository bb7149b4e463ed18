#pragma once
// Where the scanner makes its tree nodes: each worker thread cuts nodes (with their
// shared_ptr control blocks) one after the other out of large blocks of its own, made
// resident a stretch at a time (LargePages). A scan of a million files then costs a few
// thousand calls for its memory instead of tens of thousands of page faults, and no
// malloc bookkeeping per node.
//
// A block lives while any node cut from it lives, or while its thread still cuts from
// it; memory of a freed node is reused only when its whole block is freed, which suits
// trees that are dropped whole. So only a scan's own nodes are cut here: what a live
// update adds to a tree comes from the heap, which reuses what left, so that a tree kept
// live holds what it has rather than all it ever took in. Nodes may be freed on any
// thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "diskscan/FileNode.h"

namespace DiskScanKit::NodeArena {

/// `bytes` bytes aligned to 8 from the calling thread's block; throws std::bad_alloc
/// when no block can be had. Sizes above `largest` come from operator new instead.
void* allocate(std::size_t bytes);
/// Gives back what `allocate` gave for the same `bytes`.
void deallocate(void* pointer, std::size_t bytes) noexcept;
/// The number of blocks mapped now, in every thread (for tests).
std::int64_t blocksInUse();
/// Returns once `blocksInUse()` is `count` or fewer (for tests, under a watchdog: a block
/// comes back when the thread that cut from it ends, which a scan does not wait for).
void waitForBlocksInUse(std::int64_t count);

/// The largest request served from blocks.
inline constexpr std::size_t largest = 4096;

/// A stateless allocator over the arena, for std::allocate_shared.
template <class T>
struct Allocator {
  using value_type = T;
  static_assert(alignof(T) <= 8, "arena memory is aligned to 8 bytes");
  Allocator() = default;
  template <class U>
  Allocator(const Allocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(NodeArena::allocate(n * sizeof(T))); }
  void deallocate(T* pointer, std::size_t n) noexcept { NodeArena::deallocate(pointer, n * sizeof(T)); }
  template <class U>
  bool operator==(const Allocator<U>&) const noexcept {
    return true;
  }
};

/// A new node in the calling thread's arena; a folder's own part is cut there too.
FileNode::Ptr makeNode(std::string_view name, bool isDirectory, const FileNode::Ptr& parent);

}  // namespace DiskScanKit::NodeArena
