#pragma once
// Paths of a file given its device and inode. Stands in for fsgetpath. Linux has no
// lookup of a path by inode: `path` finds nothing unless a process installs a lookup of
// its own (tests install a map). The live updates find a file's other names from the
// listings of the tree's own folders instead (BulkDirectory numbers their entries).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace Platform::PathByID {

/// Gives a path of the inode on the device, or absent when it knows none.
using Lookup = std::function<std::optional<std::string>(std::uint64_t device, std::uint64_t inode)>;

/// A path of `inode` on `device` from the installed lookup; absent by default. The path
/// is raw bytes, cut at a NUL byte. Safe from any thread; the lookup runs with no lock held.
std::optional<std::string> path(std::uint64_t device, std::uint64_t inode);

/// Installs `lookup` for every later call; an empty one restores the default. Safe from
/// any thread.
void setLookup(Lookup lookup);

}  // namespace Platform::PathByID
