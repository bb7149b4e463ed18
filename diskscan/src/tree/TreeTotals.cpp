/*
 * Works out folder totals in two phases, with all state held in the nodes themselves. While a tree
 * is being built, fill adds only a folder's own file bytes, and finishUpwards later brings in each
 * subfolder's total once that subfolder is finished. On a tree already summed, hang and
 * setSmallFiles pass a difference up the chain, whereas giveUp and sumUp alter the one folder and
 * leave its ancestors to the caller.
 */
#include "tree/FoldedIDs.h"
#include "tree/TreeTotals.h"

#include <algorithm>
#include <unordered_set>

namespace DiskScanKit::TreeTotals {

void fill(FileNode& folder, Listing& listing, const std::vector<Repeat>& repeats, bool keepRepeatedFiles) {
  folder.setChildren(std::move(listing.children));
  folder.setAggregatedFileBytes(listing.smallBytes);
  folder.setAggregatedFileCount(listing.smallCount);
  FoldedIDs::set(folder, listing.smallIDs);
  folder.setTotalBytes(folder.totalBytes() + listing.fileBytes);
  folder.setContentsUnknown(listing.contentsUnknown);
  if (!repeats.empty()) giveUp(folder, repeats, keepRepeatedFiles);
}

std::int64_t giveUp(FileNode& folder, const std::vector<Repeat>& repeats, bool keepFileNodes) {
  std::int64_t change = 0;
  // Nodes that leave are collected first and removed in one pass, so that a folder of
  // many names of one file stays linear.
  std::unordered_set<const FileNode*> leaving;
  for (const Repeat& repeat : repeats) {
    if (!repeat.node) {
      // Clamped so that the total falls by exactly what the small-file bytes lose: with 100 folded
      // bytes and a repeat of 150, both drop by 100.
      const std::int64_t bytes = std::max<std::int64_t>(0, std::min(folder.aggregatedFileBytes(), repeat.bytes));
      folder.setAggregatedFileBytes(folder.aggregatedFileBytes() - bytes);
      change -= bytes;
      continue;
    }
    change -= repeat.node->totalBytes();
    if (repeat.node->isDirectory()) {
      leaving.insert(repeat.node.get());
      continue;
    }
    repeat.node->setTotalBytes(0);
    if (keepFileNodes) continue;
    // A file node repeated in the list is counted once, and its second pass subtracts 0 because
    // its bytes are already cleared.
    if (leaving.insert(repeat.node.get()).second) folder.setAggregatedFileCount(folder.aggregatedFileCount() + 1);
  }
  if (!leaving.empty()) {
    FileNode::Children kept;
    kept.reserve(folder.children().size());
    for (const FileNode::Ptr& child : folder.children()) {
      if (leaving.contains(child.get())) {
        child->clearParent();
      } else {
        kept.push_back(child);
      }
    }
    folder.setChildren(std::move(kept));
  }
  folder.setTotalBytes(folder.totalBytes() + change);
  return change;
}

void finishUpwards(FileNode::Ptr folder) {
  while (FileNode::Ptr parent = folder->parent()) {
    parent->setTotalBytes(parent->totalBytes() + folder->totalBytes());
    parent->setPendingChildren(parent->pendingChildren() - 1);
    // With two subfolders pending, the first to finish leaves 1 and stops here; the second leaves
    // 0 and carries the parent's now complete total further up.
    if (parent->pendingChildren() > 0) break;
    folder = std::move(parent);
  }
}

void hang(const FileNode::Ptr& node, const FileNode::Ptr& folder) {
  folder->addChild(node);
  folder->addBytesUpTheChain(node->totalBytes());
}

void sumUp(FileNode& folder) {
  std::int64_t total = folder.aggregatedFileBytes();
  for (const FileNode::Ptr& child : folder.children()) total += child->totalBytes();
  folder.setTotalBytes(total);
}

bool setSmallFiles(FileNode& folder, std::int64_t bytes, std::int64_t count) {
  if (folder.aggregatedFileBytes() == bytes && folder.aggregatedFileCount() == count) return false;
  const std::int64_t old = folder.aggregatedFileBytes();
  folder.setAggregatedFileBytes(bytes);
  folder.setAggregatedFileCount(count);
  // A change of count alone passes 0 here; going from 100 bytes to 40 passes -60.
  folder.addBytesUpTheChain(bytes - old);
  return true;
}

}  // namespace DiskScanKit::TreeTotals
