#pragma once
// What a listing of a folder's small files tells the live updates beyond the public
// numbers of FileNode::SmallFiles.
#include <cstdint>
#include <string>
#include <vector>

#include "diskscan/FileID.h"

namespace DiskScanKit {

struct SmallFilesDetail {
  /// A big file (at or above the threshold).
  struct BigName {
    std::string name;
    FileID fileID;
    std::int64_t bytes = 0;
    bool linked = false;  ///< it has several names
  };

  /// Which files of single link the listing found, as the sum of their mixed ids
  /// (tree/FoldedIDs.h), so that the folder can tell later whether it still holds
  /// exactly those.
  std::uint64_t singleIDs = 0;
  /// The big files, where the maker listed them (listSmallFiles does; a FolderListing's
  /// refresh counts them itself): a recount counts one that has no node in the folder
  /// but is counted elsewhere in the tree as a file without bytes, as a scan does, and
  /// gives one that the tree counts nowhere (its other names left) a node here.
  std::vector<BigName> bigNames;
};

}  // namespace DiskScanKit
