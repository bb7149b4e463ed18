#pragma once
// Where the tree already counts a hard-linked file that the ledger does not track: one
// that had a single name when the tree counted it and has gained another since, or
// whose holders have all left the tree. The system's lookup of a path by file id
// answers first where a process has one (Linux has none); it may answer with any name
// of the file, the one being counted now among them. Failing it, the tree itself is
// searched: its own folders, read on disk as they are now, give every name of the file
// that the tree could hold. A name shows the file counted when the tree has a file node
// of that name with bytes, or, where it has no node, when the folder is read in full and
// folds the file among its small files.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "diskscan/FileID.h"
#include "diskscan/FileNode.h"
#include "diskscan/HardLinkLedger.h"

namespace DiskScanKit::LinkedNames {

/// The names that show nothing, since the update in progress counts them anew.
struct Scope {
  const FileNode* refolded = nullptr;        ///< a folder whose small files are being counted again
  const FileNode* replaced = nullptr;        ///< a subtree about to give way to a measurement,
  const FileNode::Children* kept = nullptr;  ///< but for these parts of it
  const FileNode* arrivingIn = nullptr;      ///< a folder about to take in
  std::string_view arriving = {};            ///< the name of a measurement
};

/// A file looked for, as the name being counted now shows it.
struct Wanted {
  std::int64_t bytes = 0;  ///< what that name would carry
  /// Whether another name may be folded among a folder's small files: only a small
  /// file's may; where the size class is not known (a file measured alone), only into a
  /// folder whose small files have room for its bytes.
  enum class Size { small, big, unknown } size = Size::small;
  const std::string* otherName = nullptr;  ///< a path of the file from the system's lookup, if it gave one
};

/// For each file of `wanted`, the names in the tree that `member` belongs to which show
/// the file counted there already: `links` takes a holder for each (file nodes first).
/// Gives the files so settled; the others count where they are met. Reads only the
/// tree's folders that `scope` leaves in, in batches, each a bounded read with downloads
/// declined; a read that hangs ends the search with what it found. Nothing is read when
/// every file has a system's other name that the tree counts, or when `member` is not
/// part of a scanned tree. No tree access: one caller at a time per tree, as for the
/// ledger.
std::unordered_set<FileID> settleElsewhere(HardLinkLedger& links, const FileNode& member,
                                           const std::unordered_map<FileID, Wanted>& wanted, const Scope& scope);

/// Whether `folder` lists, on disk now, a name of `id` other than `besides` (a bounded
/// read with downloads declined; false when it cannot be read).
bool listsAnother(const FileNode& folder, FileID id, std::string_view besides);

}  // namespace DiskScanKit::LinkedNames
