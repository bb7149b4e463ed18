#pragma once
// Where the scanner makes its tree nodes: each worker thread cuts nodes (with their
// shared_ptr control blocks) one after the other out of large blocks of its own, made
// resident a stretch at a time (LargePages). A scan of a million files then costs a few
// thousand calls for its memory instead of tens of thousands of page faults, and no
// malloc bookkeeping per node.
//
// A block lives while any node cut from it lives, or while a thread still cuts from it;
// memory of a freed node is reused only when its whole block is freed, which suits
// trees that are dropped whole. Nodes may be freed on any thread.
//
// A full block hands cutting on to the next block of its chain (and keeps that block
// alive), so a live update can go on cutting where the tree's own nodes end (`Place`,
// `Extending`): new folders taken into a tree then cost their nodes, not a block of
// their own each. Several threads may cut from one block at once.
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
/// Returns once `blocksInUse()` is `count` (for tests, under a watchdog: a block comes
/// back when the thread that cut from it ends, which a scan does not wait for).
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

/// Where a tree's nodes were cut: a hold on the block of one of them, which keeps that
/// block (and the rest of its chain) mapped while the place lives. Empty for a tree
/// none of whose given nodes came from the arena.
class Place {
 public:
  Place() = default;
  /// The block of `folder`'s own part, or of the first folder among its children that
  /// was cut from the arena; empty when there is none. Read under a walk or an edit.
  static Place near(const FileNode& folder);
  Place(const Place& other) noexcept;
  Place& operator=(const Place& other) noexcept;
  ~Place();
  explicit operator bool() const { return block_ != nullptr; }

 private:
  friend class Extending;
  explicit Place(void* block) noexcept;  // takes a reference
  void* block_ = nullptr;
};

/// While it lives, the calling thread cuts its nodes from `place`'s chain of blocks,
/// after whatever was cut there already, instead of from blocks of its own; then it
/// goes back to its own. Nothing changes for an empty place. Not movable.
class Extending {
 public:
  explicit Extending(const Place& place);
  ~Extending();
  Extending(const Extending&) = delete;
  Extending& operator=(const Extending&) = delete;

 private:
  void* saved_ = nullptr;
  bool active_ = false;
};

}  // namespace DiskScanKit::NodeArena
