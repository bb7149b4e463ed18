#pragma once
// One folder as it is now, read for a live refresh of its node (FileNode::refresh):
// the subfolders a tree would hold, the files big enough for nodes of their own, and
// the small files that fold into the folder. A plain value.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "diskscan/FileNode.h"
#include "diskscan/FileID.h"
#include "diskscan/ScanOptions.h"

namespace DiskScanKit {

struct FolderListing {
  /// A file at or above the node threshold.
  struct BigFile {
    std::int64_t bytes = 0;         ///< allocated bytes
    std::optional<FileID> fileID;   ///< present only when the file has two or more names
    friend bool operator==(const BigFile&, const BigFile&) = default;
  };

  std::string path;                                   ///< as passed to `read`
  std::unordered_set<std::string> folders;            ///< subfolders after the skip rules
  std::unordered_map<std::string, BigFile> bigFiles;  ///< by name
  FileNode::SmallFiles small;  ///< files below the node threshold, folded into the folder
  /// A path of every hard-linked entry, small or big, as the system names it (the same
  /// map as `small.otherNames`); may lack ids.
  std::unordered_map<FileID, std::string> otherNames;

  /// Lists the folder at `path` as a bounded read (StallWatch) waiting the options'
  /// `stallTimeout`, with downloads declined. Of the options it uses the buffer size,
  /// whether to cross devices, the node threshold and the skipped paths and names; names
  /// are always kept. Absent when the read hung (or its volume is marked), the path is
  /// missing or not a folder (a link to one is not), the folder cannot be opened, or a
  /// bulk read failed part-way: never a partial listing. Entries the system reports with
  /// an error are left out. Safe from any thread.
  static std::optional<FolderListing> read(const std::string& path, const ScanOptions& options);
};

}  // namespace DiskScanKit
