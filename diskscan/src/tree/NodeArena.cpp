#include "tree/NodeArena.h"

#include <atomic>
#include <cstdint>

#include "platform/LargePages.h"

namespace DiskScanKit::NodeArena {

namespace {

using Platform::LargePages::blockSize;

std::atomic<std::int64_t> mappedBlocks{0};

// At the start of each block: one reference per live allocation, plus one held by the
// thread that still cuts from it. Whoever drops the last one gives the block back.
struct alignas(64) Header {
  std::atomic<std::int64_t> references{1};
};

Header* headerOf(void* pointer) {
  return reinterpret_cast<Header*>(reinterpret_cast<std::uintptr_t>(pointer) & ~(std::uintptr_t{blockSize} - 1));
}

void release(Header* header) {
  if (header->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    header->~Header();
    Platform::LargePages::releaseBlock(header);
    mappedBlocks.fetch_sub(1, std::memory_order_relaxed);
    mappedBlocks.notify_all();
  }
}

// Pages are made resident ahead of the cutter this many bytes at a time, in one call
// instead of one page fault per 4 KiB page, which cost a scan thousands of faults; a
// small tree, or the share of a large one that each of many workers makes, then holds
// no more than it touches, give or take one step per thread.
constexpr std::size_t prepareStep = std::size_t{64} << 10;

struct Cutter {
  char* block = nullptr;
  std::size_t used = 0;
  std::size_t prepared = 0;  // bytes of the current block made resident
  ~Cutter() {
    if (block) release(reinterpret_cast<Header*>(block));
  }
};

thread_local Cutter cutter;

}  // namespace

void* allocate(std::size_t bytes) {
  if (bytes > largest) return ::operator new(bytes);
  bytes = (bytes + 7) & ~std::size_t{7};
  if (!cutter.block || cutter.used + bytes > blockSize) {
    void* fresh = Platform::LargePages::allocateBlock();
    if (!fresh) throw std::bad_alloc();
    Platform::LargePages::prepare(fresh, prepareStep);
    mappedBlocks.fetch_add(1, std::memory_order_relaxed);
    mappedBlocks.notify_all();
    if (cutter.block) release(reinterpret_cast<Header*>(cutter.block));
    new (fresh) Header;
    cutter.block = static_cast<char*>(fresh);
    cutter.used = sizeof(Header);
    cutter.prepared = prepareStep;
  }
  if (cutter.used + bytes > cutter.prepared) {
    Platform::LargePages::prepare(cutter.block + cutter.prepared, prepareStep);
    cutter.prepared += prepareStep;
  }
  reinterpret_cast<Header*>(cutter.block)->references.fetch_add(1, std::memory_order_relaxed);
  void* pointer = cutter.block + cutter.used;
  cutter.used += bytes;
  return pointer;
}

std::int64_t blocksInUse() { return mappedBlocks.load(std::memory_order_relaxed); }

void waitForBlocksInUse(std::int64_t count) {
  for (std::int64_t now = mappedBlocks.load(); now > count; now = mappedBlocks.load()) mappedBlocks.wait(now);
}

void deallocate(void* pointer, std::size_t bytes) noexcept {
  if (bytes > largest) {
    ::operator delete(pointer);
    return;
  }
  release(headerOf(pointer));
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
};

FileNode::Ptr NodeArena::makeNode(std::string_view name, bool isDirectory, const FileNode::Ptr& parent) {
  return NodeStorage::make(name, isDirectory, parent);
}

}  // namespace DiskScanKit
