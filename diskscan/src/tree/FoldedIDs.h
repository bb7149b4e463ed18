#pragma once
// Which files a folder's small-file bytes count. A folder folds its small files into two
// numbers and forgets their names, so a live update that meets another name of one of
// them later cannot tell from the numbers whether the folder counts that file, counts
// it as a second name without bytes, or never saw it. The folder keeps one more number
// instead: the sum of its counted files' mixed ids. A listing of the folder that gives
// the same sum shows the same files, so what it lists is what the folder counts.
#include <cstdint>
#include <optional>

#include "diskscan/FileID.h"
#include "diskscan/FileNode.h"

namespace DiskScanKit {

/// The mark's home in a folder node, kept out of the public FileNode.
struct FoldedMark {
  static std::optional<std::uint64_t> of(const FileNode& folder);
  static void set(FileNode& folder, std::optional<std::uint64_t> value);
};

}  // namespace DiskScanKit

namespace DiskScanKit::FoldedIDs {

/// Which files `folder`'s folded small-file bytes count, as the sum of their mixed ids,
/// so that a later listing can tell whether the folder still holds exactly those.
/// Absent on a file, and once numbers without file ids (a plain recount) have replaced
/// the folder's own.
inline std::optional<std::uint64_t> of(const FileNode& folder) { return FoldedMark::of(folder); }
inline void set(FileNode& folder, std::optional<std::uint64_t> value) { FoldedMark::set(folder, value); }

/// A file id spread over 64 bits, so that sums of different sets of ids differ but by
/// chance (one in 2^64).
inline std::uint64_t mixed(const FileID& id) {
  std::uint64_t x = id.inode ^ (id.device * 0x9E3779B97F4A7C15ULL);
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  x ^= x >> 31;
  return x;
}

}  // namespace DiskScanKit::FoldedIDs
