#pragma once
// Memory in large aligned blocks that the system may back with huge pages. Filling a
// block then costs one page fault per 2 MiB instead of one per 4 KiB, which matters for
// a scan that makes a million tree nodes.
#include <cstddef>

namespace Platform::LargePages {

/// The block size that huge pages serve (2 MiB).
inline constexpr std::size_t blockSize = std::size_t{2} << 20;

/// A block of `blockSize` bytes aligned to `blockSize`, zero-filled, and advised for
/// huge pages when `hugePages` is set (a hint; without them it is ordinary memory, and
/// pages never touched cost nothing). Null when the system has no memory to give. Safe
/// from any thread.
void* allocateBlock(bool hugePages);

/// Makes `bytes` bytes from `start` (page-aligned, inside one block) resident and
/// writable in one call, instead of one page fault per page on first touch. A hint:
/// where the system cannot (false), the pages come in on first touch as usual. Safe
/// from any thread.
bool prepare(void* start, std::size_t bytes);

/// Gives back a block from `allocateBlock`. Safe from any thread.
void releaseBlock(void* block);

}  // namespace Platform::LargePages
