// Measuring single paths into detached subtrees and attaching them to a tree with every
// hard-linked inode counted once.
#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>

#include "live/LinkedNames.h"
#include "live/LiveUpdate.h"
#include "tree/FoldedIDs.h"
#include "tree/TreeTotals.h"
#include "diskscan/DiskScanError.h"
#include "diskscan/DiskScanner.h"
#include "diskscan/FileNode.h"
#include "diskscan/HardLinkLedger.h"
#include "diskscan/ScanOptions.h"
#include "diskscan/StallWatch.h"
#include "platform/PathByID.h"
#include "platform/PathText.h"

namespace DiskScanKit {
namespace {

// The conditions of attach(node, folder); read inside a walk or an edit.
bool mayAttach(const FileNode::Ptr& node, const FileNode::Ptr& folder) {
  if (!node || !folder || !folder->isDirectory() || node->parent()) return false;
  // Under itself or its own descendant the node would become its own ancestor.
  if (folder->isInside(*node)) return false;
  const FileNode::Children& children = folder->children();
  return std::none_of(children.begin(), children.end(),
                      [&node](const FileNode::Ptr& child) { return FileNode::namesEqual(child->name(), node->name()); });
}

}  // namespace

std::optional<FileNode::Measured> FileNode::measure(const std::string& path, const DiskScanner& scanner,
                                                    const ScanOptions& options) {
  const auto status = StallWatch::bounded(options.stallTimeout, path, [path]() -> std::optional<struct stat> {
    struct stat item;
    if (::lstat(path.c_str(), &item) != 0) return std::nullopt;
    return item;
  });
  if (!status || !*status) return std::nullopt;
  const struct stat& item = **status;
  const std::string name = Platform::PathText::lastPathComponent(path);

  Measured measurement;
  if (!S_ISDIR(item.st_mode)) {
    measurement.node = std::make_shared<FileNode>(name, false);
    measurement.node->setTotalBytes(static_cast<std::int64_t>(item.st_blocks) * 512);
    measurement.links = std::make_shared<HardLinkLedger>();
    if (item.st_nlink > 1) {
      const FileID id{static_cast<std::uint64_t>(item.st_dev), static_cast<std::uint64_t>(item.st_ino)};
      measurement.links->take(id, {measurement.node, false, measurement.node->totalBytes(), false});
      measurement.otherNames = LiveUpdate::otherNames(*measurement.links, path);
    }
    return measurement;
  }

  ScanResult scanned;
  try {
    scanned = scanner.scan(path, options);
  } catch (const DiskScanError&) {
    return std::nullopt;
  }
  // The scan's root, named by the whole path, is renamed to the last component instead
  // of moved child by child: nothing else holds it, and every holder of the scan's
  // ledger that names it stays right.
  measurement.node = std::move(scanned.root);
  measurement.node->setName(name);
  measurement.links = std::move(scanned.links);
  measurement.stalledPaths = std::move(scanned.stalledPaths);
  measurement.otherNames = LiveUpdate::otherNames(*measurement.links, path);
  return measurement;
}

FileNode::Ptr FileNode::measured(const std::string& path, const DiskScanner& scanner, const ScanOptions& options) {
  std::optional<Measured> measurement = measure(path, scanner, options);
  return measurement ? std::move(measurement->node) : nullptr;
}

std::unordered_map<FileID, std::string> LiveUpdate::otherNames(const HardLinkLedger& links, const std::string& path) {
  std::unordered_map<FileID, std::string> names;
  if (links.count() == 0) return names;
  struct stat volume;
  if (::lstat(path.c_str(), &volume) != 0) return names;
  // Each inode is looked up on its own device: a scan that crossed devices holds several.
  for (const HardLinkLedger::Entry& entry : links.entries()) {
    std::optional<std::string> found = Platform::PathByID::path(entry.fileID.device, entry.fileID.inode);
    if (found && !found->empty()) names.emplace(entry.fileID, std::move(*found));
  }
  return names;
}

void LiveUpdate::uncount(FileID id, const HardLinkLedger::Holder& holder, const FileNode::Ptr& node,
                         const FileNode::Ptr& top) {
  // The top of a measurement has no parent, so every change below stops at it.
  auto carryAbove = [](const FileNode::Ptr& folder, std::int64_t change) {
    if (const FileNode::Ptr above = folder->parent()) above->addBytesUpTheChain(change);
  };
  if (holder.small) {
    carryAbove(node, TreeTotals::giveUp(*node, {{nullptr, holder.bytes}}, false));
    // The folder no longer counts the file's bytes, though it still lists the name.
    if (const std::optional<std::uint64_t> counted = FoldedIDs::of(*node)) {
      FoldedIDs::set(*node, *counted - FoldedIDs::mixed(id));
    }
    return;
  }
  const FileNode::Ptr parent = node == top ? nullptr : node->parent();
  if (holder.folder && node == top) {
    node->setChildren({});
    node->setAggregatedFileBytes(0);
    node->setAggregatedFileCount(0);
    FoldedIDs::set(*node, 0);
    node->setTotalBytes(0);
    return;
  }
  if (!parent) {
    if (!holder.folder) node->setTotalBytes(0);
    return;
  }
  carryAbove(parent, TreeTotals::giveUp(*parent, {{node, 0}}, false));
}

void LiveUpdate::untracked(const FileNode::Measured& measurement, const HardLinkLedger& links, const Scope& scope,
                           std::unordered_map<FileID, LinkedNames::Wanted>& wanted) {
  using Size = LinkedNames::Wanted::Size;
  if (!measurement.links) return;
  for (const HardLinkLedger::Entry& entry : measurement.links->entries()) {
    const FileNode::Ptr node = entry.holder.node.lock();
    if (!node || links.isCounted(entry.fileID, {.inside = scope.replaced, .keeping = scope.kept}) || links.tracks(entry.fileID)) {
      continue;
    }
    // A measured folder gives nodes to big files only; a file measured alone has one
    // whatever its size.
    Size size = Size::big;
    if (entry.holder.small) {
      size = Size::small;
    } else if (node == measurement.node && !node->isDirectory()) {
      size = Size::unknown;
    }
    const auto otherName = measurement.otherNames.find(entry.fileID);
    wanted.emplace(entry.fileID,
                   LinkedNames::Wanted{entry.holder.bytes, size,
                                       otherName == measurement.otherNames.end() ? nullptr : &otherName->second});
  }
}

std::vector<FileID> LiveUpdate::settle(const FileNode::Measured& measurement, HardLinkLedger& links,
                                       const FileNode* member, const Scope& scope,
                                       const std::unordered_set<FileID>& met) {
  std::vector<FileID> taken;
  if (!measurement.links) return taken;
  std::vector<FileID> meeting;
  for (const HardLinkLedger::Entry& entry : measurement.links->entries()) {
    links.noteNames(entry.fileID);
    if (!met.contains(entry.fileID)) meeting.push_back(entry.fileID);
  }
  LinkedNames::dropGone(links, meeting);
  std::unordered_map<FileID, LinkedNames::Wanted> wanted;
  untracked(measurement, links, scope, wanted);
  std::erase_if(wanted, [&met](const auto& entry) { return met.contains(entry.first); });
  if (member && !wanted.empty()) LinkedNames::settleElsewhere(links, *member, wanted, scope);
  for (const HardLinkLedger::Entry& entry : measurement.links->entries()) {
    const FileNode::Ptr node = entry.holder.node.lock();
    if (!node) continue;
    if (links.isCounted(entry.fileID, {.inside = scope.replaced, .keeping = scope.kept})) {
      LiveUpdate::uncount(entry.fileID, entry.holder, node, measurement.node);
    } else {
      links.take(entry.fileID, entry.holder);
      taken.push_back(entry.fileID);
    }
  }
  return taken;
}

std::vector<FileID> FileNode::settleLinks(const Measured& measurement, HardLinkLedger& links,
                                          const FileNode* replacing, const Children& keeping) {
  const Ptr tree = links.tree();
  const FileNode* member = replacing ? replacing : tree.get();
  return LiveUpdate::settle(measurement, links, member, {.replaced = replacing, .kept = &keeping}, {});
}

bool FileNode::attach(const Ptr& node, const Ptr& folder) {
  return TreeAccess::shared().edit([&] {
    if (!mayAttach(node, folder)) return false;
    TreeTotals::hang(node, folder);
    return true;
  });
}

bool FileNode::attach(const Measured& measurement, const Ptr& folder, HardLinkLedger& links) {
  return LiveUpdate::attach(measurement, folder, links, {});
}

bool LiveUpdate::attach(const FileNode::Measured& measurement, const FileNode::Ptr& folder, HardLinkLedger& links,
                        const std::unordered_set<FileID>& met) {
  const FileNode::Ptr& node = measurement.node;
  if (!TreeAccess::shared().walk([&] { return mayAttach(node, folder); })) return false;
  const std::int64_t before = node->totalBytes();
  settle(measurement, links, folder.get(), {.arrivingIn = folder.get(), .arriving = node->name()}, met);
  LinkedNames::settleArrival(links, folder, node->name());
  LinkedNames::changed(links, *folder);
  if (!node->isDirectory() && node->totalBytes() <= 0 && before != 0) {
    // A second name of a file the tree counts: one more small file, without bytes.
    TreeAccess::shared().edit([&] { folder->setAggregatedFileCount(folder->aggregatedFileCount() + 1); });
    return true;
  }
  return FileNode::attach(node, folder);
}

}  // namespace DiskScanKit
