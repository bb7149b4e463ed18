#pragma once
// The one home of a tree's byte totals and of hard links counted once. Whatever puts a
// folder's listing into a tree goes through here: the scanner's commit of a folder it
// has read and the roll-up of a finished subtree, and the live updates (attach, small-file
// recount, giving up a hard-linked entry that the tree counts under another name). Each
// keeps the rule that a folder's total is its folded small-file bytes plus its children's
// totals, and that every change of a node's total reaches every ancestor.
//
// No tree access of its own: callers hold an edit, or own the tree alone (a scan in
// progress, a measurement not yet attached).
#include <cstdint>
#include <vector>

#include "diskscan/FileNode.h"

namespace DiskScanKit::TreeTotals {

/// What one read of a folder found, on its way into the folder's node.
struct Listing {
  FileNode::Children children;  ///< subfolders and files with nodes, in listing order, without spare capacity
  std::int64_t fileBytes = 0;   ///< allocated bytes of every counted non-folder entry, folded or not
  std::int64_t smallBytes = 0;  ///< bytes of the files folded into the folder
  std::int64_t smallCount = 0;  ///< number of the files folded into the folder
  std::uint64_t smallIDs = 0;   ///< the folded files that carry their bytes here (FoldedIDs.h)
  bool contentsUnknown = false;
};

/// A hard-linked entry of one folder whose inode the tree counts under another name.
struct Repeat {
  FileNode::Ptr node;       ///< its node; null for a file folded into the folder
  std::int64_t bytes = 0;   ///< a folded file's bytes (a node carries its own)
};

/// Puts a just-read folder's listing into its node: the children (moved in, which leaves
/// the listing's list empty), the small files and their ids, the files' bytes on top of the node's
/// total so far, the contents flag; then takes `repeats` out again (see giveUp). Moves
/// nothing up: a folder's total goes up once the folder is finished (finishUpwards).
void fill(FileNode& folder, Listing& listing, const std::vector<Repeat>& repeats, bool keepRepeatedFiles);

/// Takes `repeats` out of `folder`'s own numbers, its total included, and gives the change
/// of that total (0 or less); ancestors are the caller's. A folded file leaves the small-file bytes (never
/// below 0). A file node gives its bytes up and, unless `keepFileNodes`, leaves the
/// children to count as one more small file without bytes. A folder node leaves the
/// children without counting, keeping its own totals. Nodes that leave have no parent. Linear in the folder's children.
std::int64_t giveUp(FileNode& folder, const std::vector<Repeat>& repeats, bool keepFileNodes);

/// Carries a finished folder's total into its parent and on through every folder that
/// this finishes in turn: a folder is finished when none of its subfolders is pending.
void finishUpwards(FileNode::Ptr folder);

/// Hangs the detached `node` under `folder` and adds its total to `folder` and every
/// ancestor. The caller has checked that it may.
void hang(const FileNode::Ptr& node, const FileNode::Ptr& folder);

/// Sets `folder`'s total to its folded small-file bytes plus its children's totals,
/// which must be final; moves nothing up.
void sumUp(FileNode& folder);

/// Gives `folder` new small-file numbers and moves the change of bytes up to the top.
/// False (nothing changed) when they are the ones it has.
bool setSmallFiles(FileNode& folder, std::int64_t bytes, std::int64_t count);

}  // namespace DiskScanKit::TreeTotals
