// Measuring single paths into detached subtrees and attaching them to a tree with every
// hard-linked inode counted once.
#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>

#include "live/LinkedNames.h"
#include "live/LiveUpdate.h"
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

void LiveUpdate::uncount(const HardLinkLedger::Holder& holder, const FileNode::Ptr& node, const FileNode::Ptr& top) {
  // The top of a measurement has no parent, so every change below stops at it.
  auto carryAbove = [](const FileNode::Ptr& folder, std::int64_t change) {
    if (const FileNode::Ptr above = folder->parent()) above->addBytesUpTheChain(change);
  };
  if (holder.small) {
    carryAbove(node, TreeTotals::giveUp(*node, {{nullptr, holder.bytes}}, false));
    return;
  }
  const FileNode::Ptr parent = node == top ? nullptr : node->parent();
  if (holder.folder && node == top) {
    node->setChildren({});
    node->setAggregatedFileBytes(0);
    node->setAggregatedFileCount(0);
    node->setTotalBytes(0);
    return;
  }
  if (!parent) {
    if (!holder.folder) node->setTotalBytes(0);
    return;
  }
  carryAbove(parent, TreeTotals::giveUp(*parent, {{node, 0}}, false));
}

namespace {

// settleLinks, with the files the ledger does not track looked for in the tree that
// `member` belongs to (in none without a member).
std::vector<FileID> settle(const FileNode::Measured& measurement, HardLinkLedger& links, const FileNode* member,
                           const LinkedNames::Scope& scope) {
  using Size = LinkedNames::Wanted::Size;
  std::vector<FileID> taken;
  if (!measurement.links) return taken;
  static const FileNode::Children keepingNothing;
  const FileNode::Children& keeping = scope.kept ? *scope.kept : keepingNothing;
  std::vector<HardLinkLedger::Entry> untracked;
  std::unordered_map<FileID, LinkedNames::Wanted> wanted;
  for (const HardLinkLedger::Entry& entry : measurement.links->entries()) {
    const FileNode::Ptr node = entry.holder.node.lock();
    if (!node) continue;
    // A small holding of the folder that takes the measurement in proves the file
    // counted only while the folder lists another name of it: it may have been taken
    // for the very name arriving, met elsewhere before this folder was counted again.
    if (links.isCounted(entry.fileID, scope.replaced, nullptr, keeping) &&
        (!scope.arrivingIn || links.isCounted(entry.fileID, scope.replaced, scope.arrivingIn, keeping) ||
         LinkedNames::listsAnother(*scope.arrivingIn, entry.fileID, scope.arriving))) {
      LiveUpdate::uncount(entry.holder, node, measurement.node);
      continue;
    }
    if (links.tracks(entry.fileID)) {
      links.take(entry.fileID, entry.holder);
      taken.push_back(entry.fileID);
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
    untracked.push_back(entry);
  }
  const std::unordered_set<FileID> elsewhere =
      member ? LinkedNames::settleElsewhere(links, *member, wanted, scope) : std::unordered_set<FileID>{};
  for (const HardLinkLedger::Entry& entry : untracked) {
    const FileNode::Ptr node = entry.holder.node.lock();
    if (elsewhere.contains(entry.fileID)) {
      LiveUpdate::uncount(entry.holder, node, measurement.node);
    } else {
      links.take(entry.fileID, entry.holder);
      taken.push_back(entry.fileID);
    }
  }
  return taken;
}

}  // namespace

std::vector<FileID> FileNode::settleLinks(const Measured& measurement, HardLinkLedger& links,
                                          const FileNode* replacing, const Children& keeping) {
  const Ptr tree = links.tree();
  const FileNode* member = replacing ? replacing : tree.get();
  return settle(measurement, links, member, {.replaced = replacing, .kept = &keeping});
}

bool FileNode::attach(const Ptr& node, const Ptr& folder) {
  return TreeAccess::shared().edit([&] {
    if (!mayAttach(node, folder)) return false;
    TreeTotals::hang(node, folder);
    return true;
  });
}

bool FileNode::attach(const Measured& measurement, const Ptr& folder, HardLinkLedger& links) {
  const Ptr& node = measurement.node;
  if (!TreeAccess::shared().walk([&] { return mayAttach(node, folder); })) return false;
  const std::int64_t before = node->totalBytes();
  settle(measurement, links, folder.get(), {.arrivingIn = folder.get(), .arriving = node->name()});
  if (!node->isDirectory() && node->totalBytes() <= 0 && before != 0) {
    // A second name of a file the tree counts: one more small file, without bytes.
    TreeAccess::shared().edit([&] { folder->setAggregatedFileCount(folder->aggregatedFileCount() + 1); });
    return true;
  }
  return attach(node, folder);
}

}  // namespace DiskScanKit
