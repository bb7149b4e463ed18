#pragma once
// What a scan read of each file it gave a node, kept for a duplicate search of its tree
// right after it (ScanOptions::keptForDuplicates): the search measures those files from
// here instead of reading the status of each by name again a moment later.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

struct stat;

namespace DiskScanKit {

/// One file as one status read saw it: 48 bytes, the layout of a duplicate search's
/// candidates, which the search takes these in as they are.
struct ScannedFile {
  std::int64_t size = 0;  ///< logical bytes; -1 for anything but a regular file
  std::uint64_t inode = 0;
  std::int64_t modifiedSeconds = 0;
  std::int64_t changeTime = 0;  ///< nanoseconds since 1970
  /// Where the file is: in a scan's record, the address of its node (compared, never
  /// followed); in a duplicate search, the place of its name.
  std::uint64_t place = 0;
  std::uint32_t modifiedNanoseconds = 0;
  std::int32_t device = 0;

  timespec modified() const { return {static_cast<time_t>(modifiedSeconds), static_cast<long>(modifiedNanoseconds)}; }
  /// From an lstat of the file (`place` left 0).
  static ScannedFile from(const struct stat& info);
};

/// The files of one scan, as each worker read them: for each folder it read (by the
/// address of the folder's node), the statuses of the file nodes it gave the folder, in
/// the order of its children. A node taken out of the tree since is never matched (one
/// made since at a freed node's address may be: a file other than the one recorded then
/// fails the check of every read against its record, or, of a size no other file has,
/// is left out); a file the records do not hold is looked at by name.
struct ScannedFiles {
  struct Folder {
    std::uint64_t node = 0;
    std::size_t start = 0;  ///< in `files`
    std::size_t count = 0;
  };
  struct Batch {
    std::vector<ScannedFile> files;
    std::vector<Folder> folders;
  };
  std::vector<Batch> batches;
};

}  // namespace DiskScanKit
