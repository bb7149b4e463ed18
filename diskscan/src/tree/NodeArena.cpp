#include "tree/NodeArena.h"

#include <atomic>
#include <cstdint>
#include <utility>

#include "platform/LargePages.h"

namespace DiskScanKit::NodeArena {

namespace {

using Platform::LargePages::blockSize;

std::atomic<std::int64_t> mappedBlocks{0};

// Pages are made resident ahead of the cutters this many bytes at a time, in one call
// instead of one page fault per 4 KiB page, which cost a scan thousands of faults; a
// small tree, or the share of a large one that each of many workers makes, then holds
// no more than it touches, give or take one step per block being cut.
constexpr std::size_t prepareStep = std::size_t{64} << 10;

// At the start of each block. `references`: one per live allocation, one per thread
// cutting from it or place holding it, and one held by the block before it in its chain.
// Whoever drops the last one gives the block back, and with it its hold on the next.
struct alignas(64) Header {
  std::atomic<std::int64_t> references{1};
  std::atomic<std::size_t> used{0};      // bytes handed out, the header's included; may overshoot
  std::atomic<std::size_t> prepared{0};  // bytes made resident
  std::atomic<Header*> next{nullptr};    // where cutting went on once this block was full
};

Header* headerOf(const void* pointer) {
  return reinterpret_cast<Header*>(reinterpret_cast<std::uintptr_t>(pointer) & ~(std::uintptr_t{blockSize} - 1));
}

void release(Header* header) {
  while (header && header->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    Header* const next = header->next.load(std::memory_order_acquire);
    header->~Header();
    Platform::LargePages::releaseBlock(header);
    mappedBlocks.fetch_sub(1, std::memory_order_relaxed);
    mappedBlocks.notify_all();
    header = next;
  }
}

// A fresh block with `references` references, or null when none can be had.
Header* freshBlock(std::int64_t references) {
  void* fresh = Platform::LargePages::allocateBlock();
  if (!fresh) return nullptr;
  Platform::LargePages::prepare(fresh, prepareStep);
  auto* header = new (fresh) Header;
  header->references.store(references, std::memory_order_relaxed);
  header->used.store(sizeof(Header), std::memory_order_relaxed);
  header->prepared.store(prepareStep, std::memory_order_relaxed);
  mappedBlocks.fetch_add(1, std::memory_order_relaxed);
  mappedBlocks.notify_all();
  return header;
}

// The block after `full` in its chain, made and linked if there is none yet; the caller
// gets a reference to it. Null when no block can be had.
Header* following(Header* full) {
  if (Header* next = full->next.load(std::memory_order_acquire)) {
    next->references.fetch_add(1, std::memory_order_relaxed);
    return next;
  }
  Header* fresh = freshBlock(2);  // the cutter's and the chain's
  if (!fresh) return nullptr;
  Header* expected = nullptr;
  if (full->next.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return fresh;
  // Another cutter of the same block linked one first: cut from that instead.
  fresh->~Header();
  Platform::LargePages::releaseBlock(fresh);
  mappedBlocks.fetch_sub(1, std::memory_order_relaxed);
  mappedBlocks.notify_all();
  expected->references.fetch_add(1, std::memory_order_relaxed);
  return expected;
}

// Makes the block resident up to `end`, a stretch at a time; a cutter that finds the
// stretch already claimed goes on, its first touch faulting the page in if need be.
void prepareUpTo(Header* header, std::size_t end) {
  std::size_t ready = header->prepared.load(std::memory_order_relaxed);
  while (end > ready && ready < blockSize) {
    if (header->prepared.compare_exchange_weak(ready, ready + prepareStep, std::memory_order_relaxed)) {
      Platform::LargePages::prepare(reinterpret_cast<char*>(header) + ready, prepareStep);
      ready += prepareStep;
    }
  }
}

// The block the calling thread cuts from, holding a reference to it.
struct Cutter {
  Header* block = nullptr;
  ~Cutter() { release(block); }
};

thread_local Cutter cutter;

}  // namespace

void* allocate(std::size_t bytes) {
  if (bytes > largest) return ::operator new(bytes);
  bytes = (bytes + 7) & ~std::size_t{7};
  for (;;) {
    Header* const block = cutter.block;
    if (block) {
      const std::size_t at = block->used.fetch_add(bytes, std::memory_order_relaxed);
      if (at + bytes <= blockSize) {
        prepareUpTo(block, at + bytes);
        block->references.fetch_add(1, std::memory_order_relaxed);
        return reinterpret_cast<char*>(block) + at;
      }
    }
    Header* const next = block ? following(block) : freshBlock(1);
    if (!next) throw std::bad_alloc();
    cutter.block = next;
    release(block);
  }
}

std::int64_t blocksInUse() { return mappedBlocks.load(std::memory_order_relaxed); }

void waitForBlocksInUse(std::int64_t count) {
  for (std::int64_t now = mappedBlocks.load(); now != count; now = mappedBlocks.load()) mappedBlocks.wait(now);
}

void deallocate(void* pointer, std::size_t bytes) noexcept {
  if (bytes > largest) {
    ::operator delete(pointer);
    return;
  }
  release(headerOf(pointer));
}

Place::Place(void* block) noexcept : block_(block) {
  if (block_) static_cast<Header*>(block_)->references.fetch_add(1, std::memory_order_relaxed);
}

Place::Place(const Place& other) noexcept : Place(other.block_) {}

Place& Place::operator=(const Place& other) noexcept {
  if (this != &other) {
    release(static_cast<Header*>(block_));
    block_ = other.block_;
    if (block_) static_cast<Header*>(block_)->references.fetch_add(1, std::memory_order_relaxed);
  }
  return *this;
}

Place::~Place() { release(static_cast<Header*>(block_)); }

Extending::Extending(const Place& place) {
  if (!place) return;
  active_ = true;
  saved_ = std::exchange(cutter.block, static_cast<Header*>(place.block_));
  cutter.block->references.fetch_add(1, std::memory_order_relaxed);
}

Extending::~Extending() {
  if (!active_) return;
  release(std::exchange(cutter.block, static_cast<Header*>(saved_)));
}

}  // namespace DiskScanKit::NodeArena

namespace DiskScanKit {

// FileNode's friend: the only place outside FileNode that sets a node's folder part.
struct NodeStorage {
  static FileNode::Ptr make(std::string_view name, bool isDirectory, const FileNode::Ptr& parent) {
    auto node = std::allocate_shared<FileNode>(NodeArena::Allocator<FileNode>(), name, false, parent);
    if (isDirectory) {
      auto* folder = new (NodeArena::allocate(sizeof(FileNode::Folder))) FileNode::Folder;
      folder->inArena = true;
      node->folder_.reset(folder);
    }
    return node;
  }

  // The arena block of `folder`'s own part, if it was cut there.
  static const void* blockOf(const FileNode& folder) {
    const FileNode::Folder* part = folder.folder_.get();
    return part && part->inArena ? static_cast<const void*>(part) : nullptr;
  }
};

NodeArena::Place NodeArena::Place::near(const FileNode& folder) {
  const void* cut = NodeStorage::blockOf(folder);
  if (!cut) {
    for (const FileNode::Ptr& child : folder.children()) {
      if (child->isDirectory() && (cut = NodeStorage::blockOf(*child))) break;
    }
  }
  return cut ? Place(headerOf(cut)) : Place();
}

FileNode::Ptr NodeArena::makeNode(std::string_view name, bool isDirectory, const FileNode::Ptr& parent) {
  return NodeStorage::make(name, isDirectory, parent);
}

}  // namespace DiskScanKit
