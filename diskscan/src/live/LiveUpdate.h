#pragma once
// The library's own steps of the live updates of a tree (FileNode's measuring, attaching
// and small-file recounts), kept out of the public header.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "diskscan/FileNode.h"
#include "diskscan/HardLinkLedger.h"

namespace DiskScanKit::LiveUpdate {

/// Takes `holder`'s bytes out of the measured subtree topped by `top`, where the tree
/// already counts them: `node` is the node the holder names (a folder folding the file
/// for a small holding, else the file's or the linked folder's own node).
void uncount(const HardLinkLedger::Holder& holder, const FileNode::Ptr& node, const FileNode::Ptr& top);

/// For the inodes of `links`, a path of each as the system names it; inodes it cannot
/// name are left out, and nothing is found when `path` (on the volume in question)
/// cannot be examined.
std::unordered_map<FileID, std::string> otherNames(const HardLinkLedger& links, const std::string& path);

/// The small files of the folder at `path` below `threshold` (every file when it is
/// negative), or absent when the folder cannot be listed. Unbounded: callers bound it.
std::optional<FileNode::SmallFiles> listing(const std::string& path, std::int64_t threshold);

}  // namespace DiskScanKit::LiveUpdate
