#pragma once
// The library's own steps of the live updates of a tree (FileNode's measuring, attaching
// and small-file recounts), kept out of the public header.
//
// One update brings the ledger in line with the disk once for the files it meets: the
// steps below take the files it has met already (`met`), whose holders that no longer
// stand were dropped and which were looked for in the tree where none was left, and do
// neither again: such a file that the ledger still does not track was not found.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "live/LinkedNames.h"
#include "diskscan/FileNode.h"
#include "diskscan/HardLinkLedger.h"

namespace DiskScanKit::LiveUpdate {

using Scope = LinkedNames::Scope;

/// Takes `holder`'s bytes out of the measured subtree topped by `top`, where the tree
/// already counts them: `node` is the node the holder names (a folder folding the file
/// for a small holding, else the file's or the linked folder's own node) and `id` the file.
/// A file node stays, at 0 bytes, where `keepFileNode` (every file gets a node).
void uncount(FileID id, const HardLinkLedger::Holder& holder, const FileNode::Ptr& node, const FileNode::Ptr& top,
             bool keepFileNode);

/// For the inodes of `links`, a path of each as the system names it; inodes it cannot
/// name are left out, and nothing is found when `path` (on the volume in question)
/// cannot be examined.
std::unordered_map<FileID, std::string> otherNames(const HardLinkLedger& links, const std::string& path);
/// otherNames for a volume known to be there.
std::unordered_map<FileID, std::string> otherNames(const HardLinkLedger& links);

/// The small files of the folder at `path` below `threshold` (every file when it is
/// negative), or absent when the folder cannot be listed. Unbounded: callers bound it.
std::optional<FileNode::SmallFiles> listing(const std::string& path, std::int64_t threshold);

/// Adds to `wanted` the hard-linked files of `measurement` that the tree's ledger counts
/// nowhere (HardLinkLedger::isCounted): those a search of the tree looks for.
void untracked(const FileNode::Measured& measurement, const HardLinkLedger& links,
               std::unordered_map<FileID, LinkedNames::Wanted>& wanted);

/// FileNode::settleLinks in `scope`, looking for untracked files in the tree that
/// `member` belongs to (in none when it is null), for an update that has `met` some
/// (settled them, their names noted, with all it met: settleMet).
std::vector<FileID> settle(const FileNode::Measured& measurement, HardLinkLedger& links, const FileNode* member,
                           const Scope& scope, const std::unordered_set<FileID>& met);

/// The name keys (NameKey.h) of a folder's children, for attaching many nodes to it.
using ChildNames = std::unordered_set<std::string>;
/// The name keys of `folder`'s children, read in a walk.
ChildNames childNames(const FileNode& folder);

/// FileNode::attach(measurement, folder, links), for an update that has `met` some files.
/// With `names` (`folder`'s childNames, which the caller keeps to itself), the name is
/// looked up there rather than compared with every child, an attached node's name joins
/// it, and the folder's own files are not settled first (LinkedNames::settleArrival): the
/// caller has just counted them anew.
bool attach(const FileNode::Measured& measurement, const FileNode::Ptr& folder, HardLinkLedger& links,
            const std::unordered_set<FileID>& met, ChildNames* names = nullptr);

/// FileNode::recount(folder, listed, links, atMost), for an update that has `met` some files.
/// The files whose count the folder gives up pass it on (LinkedNames::passOn) before it
/// returns, or, where `leaving` is given (a refresh), join it for the caller to pass on
/// with the rest; that caller also keeps what is known of the folder's listing up to
/// date, which the recount forgets otherwise.
bool recount(const FileNode::Ptr& folder, const FileNode::SmallFiles& listed, HardLinkLedger& links,
             std::optional<FileNode::SmallTotals> atMost, const std::unordered_set<FileID>& met,
             std::vector<HardLinkLedger::Entry>* leaving = nullptr);

}  // namespace DiskScanKit::LiveUpdate
