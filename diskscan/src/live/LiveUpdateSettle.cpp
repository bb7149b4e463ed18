// Settling measured subtrees' hard-linked files with a tree's ledger and attaching
// them to the tree.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "live/LinkedNames.h"
#include "live/LiveUpdate.h"
#include "tree/NameKey.h"
#include "tree/TreeTotals.h"
#include "diskscan/FileNode.h"
#include "diskscan/HardLinkLedger.h"
#include "diskscan/TreeAccess.h"

namespace DiskScanKit {
namespace {

// The conditions of attach(node, folder); read inside a walk or an edit. With `names`
// (the folder's children's name keys) the name is looked up there instead of compared
// with every child, which would make taking thousands of folders in quadratic.
bool mayAttach(const FileNode::Ptr& node, const FileNode::Ptr& folder, const LiveUpdate::ChildNames* names = nullptr) {
  if (!node || !folder || !folder->isDirectory() || node->parent()) return false;
  // Under itself or its own descendant the node would become its own ancestor.
  if (folder->isInside(*node)) return false;
  if (names) return !names->contains(nameKey(node->name()));
  const FileNode::Children& children = folder->children();
  return std::none_of(children.begin(), children.end(),
                      [&node](const FileNode::Ptr& child) { return FileNode::namesEqual(child->name(), node->name()); });
}

}  // namespace

void LiveUpdate::untracked(const FileNode::Measured& measurement, const HardLinkLedger& links,
                           std::unordered_map<FileID, LinkedNames::Wanted>& wanted) {
  using Size = LinkedNames::Wanted::Size;
  if (!measurement.links) return;
  measurement.links->eachEntry([&](const FileID& id, const HardLinkLedger::Holder& holder) {
    const FileNode::Ptr node = holder.node.lock();
    if (!node || links.isCounted(id)) return;
    // A measured folder gives nodes to big files only; a file measured alone has one
    // whatever its size.
    Size size = Size::big;
    if (holder.small) {
      size = Size::small;
    } else if (node == measurement.node && !node->isDirectory()) {
      size = Size::unknown;
    }
    const auto otherName = measurement.otherNames.find(id);
    wanted.emplace(id, LinkedNames::Wanted{holder.bytes, size,
                                           otherName == measurement.otherNames.end() ? nullptr : &otherName->second});
  });
}

std::vector<FileID> LiveUpdate::settle(const FileNode::Measured& measurement, HardLinkLedger& links,
                                       const FileNode* member, const Scope& scope,
                                       const std::unordered_set<FileID>& met) {
  std::vector<FileID> taken;
  if (!measurement.links) return taken;
  // The measurement's ledger is read in place; it is copied only where it is the tree's
  // own, which settling changes.
  std::vector<HardLinkLedger::Entry> copied;
  if (measurement.links.get() == &links) copied = links.entries();
  const auto eachEntry = [&](auto&& visit) {
    if (measurement.links.get() != &links) return measurement.links->eachEntry(visit);
    for (const HardLinkLedger::Entry& entry : copied) visit(entry.fileID, entry.holder);
  };
  std::vector<FileID> meeting;
  eachEntry([&](const FileID& id, const HardLinkLedger::Holder&) {
    if (met.contains(id)) return;
    links.noteNames(id);
    meeting.push_back(id);
  });
  // Files the update met were settled with all it met, before: most arrivals have none else.
  if (!meeting.empty()) {
    LinkedNames::dropGone(links, meeting);
    std::unordered_map<FileID, LinkedNames::Wanted> wanted;
    untracked(measurement, links, wanted);
    std::erase_if(wanted, [&met](const auto& entry) { return met.contains(entry.first); });
    if (member && !wanted.empty()) LinkedNames::settleElsewhere(links, *member, wanted, scope);
  }
  eachEntry([&](const FileID& id, const HardLinkLedger::Holder& holder) {
    const FileNode::Ptr node = holder.node.lock();
    if (!node) return;
    if (links.isCounted(id, {.inside = scope.replaced, .keeping = scope.kept})) {
      // Where every file gets a node, a scan keeps a second name's at 0 bytes.
      LiveUpdate::uncount(id, holder, node, measurement.node, links.nodeThreshold() == 0);
    } else {
      links.take(id, holder);
      taken.push_back(id);
    }
  });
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

LiveUpdate::ChildNames LiveUpdate::childNames(const FileNode& folder) {
  ChildNames names;
  TreeAccess::shared().walk([&] {
    names.reserve(folder.children().size());
    for (const FileNode::Ptr& child : folder.children()) names.insert(nameKey(child->name()));
  });
  return names;
}

bool LiveUpdate::attach(const FileNode::Measured& measurement, const FileNode::Ptr& folder, HardLinkLedger& links,
                        const std::unordered_set<FileID>& met, ChildNames* names) {
  const FileNode::Ptr& node = measurement.node;
  if (!TreeAccess::shared().walk([&] { return mayAttach(node, folder, names); })) return false;
  const std::int64_t before = node->totalBytes();
  // A name the folder counts already (its count was read after the name arrived) is not
  // counted again. Files whose count waits on this folder take it up before the arrival
  // is settled: a new name of such a file is then a second name, not a second count.
  if (!names && LinkedNames::settleArrival(links, folder, *node)) return false;
  settle(measurement, links, folder.get(), {.arrivingIn = folder.get(), .arriving = node->name()}, met);
  LinkedNames::changed(links, *folder);
  if (!node->isDirectory() && node->totalBytes() <= 0 && before != 0 && links.nodeThreshold() != 0) {
    // A second name of a file the tree counts: one more small file, without bytes.
    TreeAccess::shared().edit([&] { folder->setAggregatedFileCount(folder->aggregatedFileCount() + 1); });
    return true;
  }
  const bool attached = !names ? FileNode::attach(node, folder) : TreeAccess::shared().edit([&] {
    if (!mayAttach(node, folder, names)) return false;
    TreeTotals::hang(node, folder);
    names->insert(nameKey(node->name()));
    return true;
  });
  // Its folders bring what their scan listed.
  if (attached && measurement.links) LinkedNames::taken(links, *measurement.links, *node);
  return attached;
}

}  // namespace DiskScanKit
