#pragma once
// Paths of a file given its device and inode. Stands in for fsgetpath. Linux has no
// lookup of a path by inode: `path` finds nothing unless a process installs a lookup of
// its own (tests install a map), and `namesIn` finds a file's names only in the folders
// the caller names, by reading their listings.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace Platform::PathByID {

/// Gives a path of the inode on the device, or absent when it knows none.
using Lookup = std::function<std::optional<std::string>(std::uint64_t device, std::uint64_t inode)>;

/// A path of `inode` on `device` from the installed lookup; absent by default. The path
/// is raw bytes, cut at a NUL byte. Safe from any thread; the lookup runs with no lock held.
std::optional<std::string> path(std::uint64_t device, std::uint64_t inode);

/// Installs `lookup` for every later call; an empty one restores the default. Safe from
/// any thread.
void setLookup(Lookup lookup);

/// An entry of a folder, found by its inode number.
struct Name {
  std::uint64_t device = 0;  ///< as stat's st_dev numbers it
  std::uint64_t inode = 0;
  std::string name;          ///< the entry's raw bytes
};

/// The entries of the open folder `folder`, other than folders, whose inode number is
/// one of `inodes`, in listing order, each with its device. The listing's own inode
/// numbers pick the candidates, so the folder costs its listing and no status read but
/// one per candidate, which confirms it (links not followed). A folder that fails to be
/// read gives what was found before the failure. Blocks as any read of the folder does:
/// callers bound it. Safe from any thread.
std::vector<Name> namesIn(int folder, const std::unordered_set<std::uint64_t>& inodes);

}  // namespace Platform::PathByID
