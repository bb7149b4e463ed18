#pragma once
// Memory in large aligned blocks, made resident a stretch at a time in one call instead
// of one page fault per 4 KiB page, which matters for a scan that makes a million tree
// nodes. Blocks are not advised for huge pages: where the system backs advised memory
// with them, each may first compact memory on the faulting thread, which cost a busy
// machine's scan several times the page faults it saved.
#include <cstddef>

namespace Platform::LargePages {

/// The size and alignment of a block (2 MiB).
inline constexpr std::size_t blockSize = std::size_t{2} << 20;

/// A block of `blockSize` bytes aligned to `blockSize`, zero-filled; pages never
/// touched cost nothing. Null when the system has no memory to give. Safe from any
/// thread.
void* allocateBlock();

/// Makes `bytes` bytes from `start` (page-aligned, inside one block) resident and
/// writable in one call, instead of one page fault per page on first touch. A hint:
/// where the system cannot (false), the pages come in on first touch as usual. Safe
/// from any thread.
bool prepare(void* start, std::size_t bytes);

/// Gives back a block from `allocateBlock`. Safe from any thread.
void releaseBlock(void* block);

}  // namespace Platform::LargePages
