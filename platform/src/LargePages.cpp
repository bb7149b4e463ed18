#include "platform/LargePages.h"

#include <sys/mman.h>

#include <cstdint>

namespace Platform::LargePages {

void* allocateBlock() {
  // Map twice the size and keep the aligned middle, so that the block's start can be
  // found from any address inside it.
  const std::size_t span = 2 * blockSize;
  void* mapped = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + blockSize - 1) & ~(std::uintptr_t{blockSize} - 1);
  if (aligned > start) ::munmap(mapped, aligned - start);
  const std::uintptr_t end = start + span;
  if (end > aligned + blockSize) ::munmap(reinterpret_cast<void*>(aligned + blockSize), end - aligned - blockSize);
  return reinterpret_cast<void*>(aligned);
}

bool prepare(void* start, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  return ::madvise(start, bytes, MADV_POPULATE_WRITE) == 0;  // from Linux 5.14
#else
  (void)start;
  (void)bytes;
  return false;
#endif
}

void releaseBlock(void* block) {
  if (block) ::munmap(block, blockSize);
}

}  // namespace Platform::LargePages
