#pragma once
// The disk side of the search for other names of hard-linked files: the tree's folders
// read as they are now, many at once, for the file ids they list.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tree/ListedIDs.h"
#include "diskscan/FileNode.h"

namespace DiskScanKit::LinkedNames {

/// A folder of the tree to read, with its path.
struct FolderRead {
  FileNode::Ptr folder;
  std::string path;
  std::uint64_t children = 0;  ///< ListedIDs::childrenMark of the folder now
  std::string_view leavingOut = {};  ///< a name the result leaves out (one about to arrive), but for its inode
};

/// Reads each folder of `reads` on disk and gives what it lists, matched with the
/// folder's file nodes by name; absent where a folder could not be read. The folders are
/// read on up to `workers` threads, a batch at a time, each batch a bounded read with
/// downloads declined: a batch that hangs ends the reading, and what was not read by
/// then stays absent. The listings are read without a status read per entry. No tree
/// access: the caller keeps the tree from being edited meanwhile.
std::vector<std::optional<ListedIDs::Folder>> readFolders(const std::vector<FolderRead>& reads, int workers);

/// For tests: `watcher` is told the path of every folder readFolders reads from now on,
/// on the reading thread; an empty one stops it.
void watchReads(std::function<void(const std::string&)> watcher);

}  // namespace DiskScanKit::LinkedNames
