#pragma once
// One folder as it is now, read for a live refresh of its node (FileNode::refresh):
// the subfolders a tree would hold, the files big enough for nodes of their own, and
// the small files that fold into the folder. A plain value.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "diskscan/FileID.h"
#include "diskscan/FileNode.h"
#include "diskscan/ScanOptions.h"

namespace DiskScanKit {

class FolderListing {
 public:
  /// A file at or above the node threshold.
  struct BigFile {
    std::int64_t bytes = 0;        ///< allocated bytes
    std::optional<FileID> fileID;  ///< present only when the file has two or more names
    friend bool operator==(const BigFile&, const BigFile&) = default;
  };

  /// A subfolder or a big file: what a tree gives a node of its own.
  struct Entry {
    std::string_view name;  ///< valid while the listing lives unchanged
    bool isFolder = false;
    BigFile big;  ///< a big file's bytes and id; nothing for a folder
  };

  std::string path;            ///< as passed to `read`
  FileNode::SmallFiles small;  ///< files below the node threshold, folded into the folder
  /// A path of every hard-linked entry, small or big, as the system names it (the same
  /// map as `small.otherNames`); may lack ids.
  std::unordered_map<FileID, std::string> otherNames;

  /// The number of subfolders (after the skip rules) and big files.
  std::size_t entryCount() const { return stored_.size(); }
  /// The entry at `at` (below entryCount()), in the order the folder listed them: the
  /// order a scan gives the folder's children.
  Entry entry(std::size_t at) const {
    const Stored& stored = stored_[at];
    return {std::string_view(names_).substr(stored.offset, stored.length), stored.isFolder,
            {stored.bytes, stored.linked ? std::optional(stored.fileID) : std::nullopt}};
  }
  /// The id of the big file at `at` (below entryCount()) whatever its number of names,
  /// where the listing knows it: a name may stand for another file than it did.
  std::optional<FileID> fileOf(std::size_t at) const {
    const Stored& stored = stored_[at];
    return stored.idKnown ? std::optional(stored.fileID) : std::nullopt;
  }
  /// The subfolders by name.
  std::unordered_set<std::string> folders() const;
  /// The big files by name.
  std::unordered_map<std::string, BigFile> bigFiles() const;

  /// Append an entry, as the listing's reading does (and tests that build listings).
  void addFolder(std::string_view name);
  void addFile(std::string_view name, BigFile big, std::optional<FileID> file = std::nullopt);

  /// Lists the folder at `path` as a bounded read (StallWatch) waiting the options'
  /// `stallTimeout`, with downloads declined. Of the options it uses the buffer size,
  /// whether to cross devices, the node threshold and the skipped paths and names; names
  /// are always kept. Absent when the read hung (or its volume is marked), the path is
  /// missing or not a folder (a link to one is not), the folder cannot be opened, or a
  /// bulk read failed part-way: never a partial listing. Entries the system reports with
  /// an error are left out. Safe from any thread.
  static std::optional<FolderListing> read(const std::string& path, const ScanOptions& options);

 private:
  // Names lie one after another in `names_` (those of one folder fit 4 GiB by far): no
  // allocation per entry, and a listing copies and moves as a value.
  struct Stored {
    std::uint32_t offset;
    std::uint16_t length;
    bool isFolder;
    bool linked;   // `fileID` holds the file id of a big file with several names
    bool idKnown;  // `fileID` holds the file id of a big file, whatever its names
    std::int64_t bytes;
    FileID fileID;
  };
  void append(std::string_view name, bool isFolder, BigFile big, std::optional<FileID> file);

  std::string names_;
  std::vector<Stored> stored_;
};

}  // namespace DiskScanKit
