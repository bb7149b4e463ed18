#pragma once
// The steps that the search for other names (LinkedNamesSearch.cpp), the hand-over of a
// count that leaves (LinkedNamesHandOver.cpp) and the arrival (LinkedNamesArrival.cpp)
// share. Private to those three.
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "live/LinkedNames.h"
#include "live/LinkedNamesReading.h"
#include "tree/ListedIDs.h"
#include "diskscan/FileID.h"
#include "diskscan/FileNode.h"
#include "diskscan/HardLinkLedger.h"

namespace DiskScanKit::LinkedNames {

/// What folders list now, read during the update, by folder.
using Fresh = std::unordered_map<const FileNode*, ListedIDs::Folder>;

/// The node itself, shared.
FileNode::Ptr sharedOf(const FileNode& node);
/// The top of the tree that `member` belongs to.
FileNode::Ptr topOf(const FileNode& member);

/// Reads each of `folders` that `fresh` lacks, once, keeps what it lists, and adds it.
void readAlso(ListedIDs& listed, const std::vector<FileNode::Ptr>& folders, Fresh& fresh);

/// Whether the file node `node` still stands for `id` in what its folder lists now.
bool namesNow(const ListedIDs::Folder& listed, const FileNode& node, const FileID& id);
/// Whether `listed` has a name of `id` without a node.
bool foldsNow(const ListedIDs::Folder& listed, const FileID& id);

/// The sum of the mixed ids (FoldedIDs.h) that `folder`'s small-file bytes would count if
/// it counted exactly what `listed` has without a node: every file the ledger counts
/// nowhere, and those it counts in this folder's small files.
std::uint64_t listedIDs(const HardLinkLedger& links, const FileNode& folder, const ListedIDs::Folder& listed);

/// The files a search looks for, sorted by inode and device (sortSearched), without
/// repeats: found by a binary search, made without an allocation for each.
using Searched = std::vector<FileID>;
void sortSearched(Searched& searched);

/// Names found by a search: file nodes, and folders that list a name without a node.
struct Names {
  std::vector<std::pair<FileID, FileNode::Ptr>> files, folds;
};

/// The names of the files of `searched` in the folders of the tree topped by `top` that
/// `scope` leaves in, as those folders list them now: file nodes (only those that carry
/// their file's bytes, unless `anyNode`) and names without a node. `fresh` gets every
/// folder read now: those not known since they last changed, and those where a name was
/// found, to confirm it.
Names namesIn(HardLinkLedger& links, const FileNode::Ptr& top, const Scope& scope, const Searched& searched,
              bool anyNode, Fresh& fresh);

/// Names without a node of files whose count left, in one folder.
struct Folding {
  FileNode::Ptr folder;
  const ListedIDs::Folder* listed = nullptr;  ///< what the folder lists now
  std::vector<FileID> ids;
};

/// Gives the files of `foldings` not yet `passed` their counts: a folder whose bytes
/// count a file already (a single name when it was counted) holds it before another takes
/// the count up. Adds the files to `passed`, the folders that changed to `counting`;
/// gives the foldings whose folders could not tell what they count.
std::vector<Folding> placeFolded(HardLinkLedger& links, const std::vector<Folding>& foldings,
                                 std::unordered_set<FileID>& passed, std::vector<const FileNode*>& counting);

/// Leaves the files of `undecided` not yet `passed` to their folders' next updates.
void awaitUndecided(HardLinkLedger& links, const std::vector<Folding>& undecided,
                    const std::unordered_set<FileID>& passed);

}  // namespace DiskScanKit::LinkedNames
