/*
 * Records which tree nodes hold the bytes of a file id, so that a file with several names can be
 * counted under one of them. A holder is a file node, or a folder that has the file among its
 * folded small files or is flagged as a folder holder. holders_ is the main table, from id to
 * holders; smallHoldings_ and the lazily built fileHoldings_ lead back from a node to its ids and
 * must follow each change to it. Nodes are held weakly: reads skip the freed ones, and they are
 * dropped when a list is rewritten. Path lookups through holder() need anchor() first.
 */
#include "diskscan/HardLinkLedger.h"

#include <algorithm>
#include <iterator>

#include "tree/ListedIDs.h"
#include "platform/PathText.h"

namespace DiskScanKit {
namespace {

using Holder = HardLinkLedger::Holder;

// Locks the pointer instead of comparing addresses, because a new node may sit at the address of a
// freed one and would otherwise pass for it.
bool sameNode(const std::weak_ptr<FileNode>& node, const FileNode* target) {
  const FileNode::Ptr alive = node.lock();
  return alive && alive.get() == target;
}

// Whether the holder's node is in a scanned tree and carries the file's bytes there: a
// file node that a splice or refresh has since brought to 0 bytes (a second name) no
// longer does.
bool carries(const Holder& holder, const FileNode& node) {
  if (!node.reachesRoot()) return false;
  // The byte test is for plain file nodes. A small holder's node is the folder around the file,
  // whose total says nothing about this one file.
  return holder.small || holder.folder || node.totalBytes() > 0;
}

}  // namespace

// Gives the folder's holding only if it was made for this very node. An entry left behind by a
// freed folder at the same address counts as absent, and holdSmall then overwrites it.
HardLinkLedger::SmallHolding* HardLinkLedger::validHolding(const FileNode* folder) {
  const auto found = smallHoldings_.find(folder);
  if (found == smallHoldings_.end() || !sameNode(found->second.folder, folder)) return nullptr;
  return &found->second;
}

const HardLinkLedger::SmallHolding* HardLinkLedger::validHolding(const FileNode* folder) const {
  return const_cast<HardLinkLedger*>(this)->validHolding(folder);
}

void HardLinkLedger::holdSmall(FileID id, const FileNode::Ptr& folder) {
  if (SmallHolding* holding = validHolding(folder.get())) {
    holding->ids.insert(id);
    return;
  }
  smallHoldings_[folder.get()] = SmallHolding{folder, {id}};
}

// Does nothing until indexFileHolders has built the index. From then on, changes to file holders
// have to be mirrored here and in unnoteFileHolder, or heldBy misses ids.
void HardLinkLedger::noteFileHolder(const FileNode* node, FileID id) {
  if (!fileHoldings_) return;
  std::vector<FileID>& ids = (*fileHoldings_)[node];
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

void HardLinkLedger::unnoteFileHolder(const FileNode* node, FileID id) {
  if (!fileHoldings_) return;
  const auto found = fileHoldings_->find(node);
  if (found == fileHoldings_->end()) return;
  std::erase(found->second, id);
  if (found->second.empty()) fileHoldings_->erase(found);
}

// Builds the index from holders_ alone, discarding an earlier one. Small and folder holders stay
// out, as heldBy answers for plain file nodes.
void HardLinkLedger::indexFileHolders() {
  fileHoldings_.emplace();
  for (const auto& [id, list] : holders_) {
    for (const Holder& holder : list) {
      if (const FileNode::Ptr node = holder.node.lock(); node && !holder.small && !holder.folder) {
        noteFileHolder(node.get(), id);
      }
    }
  }
}

// The first call walks the whole ledger to build the index; later ones look up one node. The ids
// found are checked against holders_, so an outdated note in the index yields nothing.
std::vector<FileID> HardLinkLedger::heldBy(const FileNode& file) {
  if (!fileHoldings_) indexFileHolders();
  const auto found = fileHoldings_->find(&file);
  if (found == fileHoldings_->end()) return {};
  // A node freed since may have left its address to this one: only live holdings count.
  std::vector<FileID> held;
  for (const FileID& id : found->second) {
    const auto holders = holders_.find(id);
    if (holders == holders_.end()) continue;
    const bool holds = std::any_of(holders->second.begin(), holders->second.end(), [&file](const Holder& holder) {
      return !holder.small && !holder.folder && sameNode(holder.node, &file);
    });
    if (holds) held.push_back(id);
  }
  return held;
}

// Adds a holder, replacing an earlier one with the same node and the same small flag, so that a
// repeated call renews the bytes instead of adding a duplicate. One folder may still hold an id
// twice, once as small and once not. A holder whose node is already freed is ignored.
void HardLinkLedger::take(FileID id, Holder holder) {
  const FileNode::Ptr node = holder.node.lock();
  if (!node) return;
  std::vector<Holder>& list = holders_[id];
  std::erase_if(list, [&](const Holder& old) {
    const FileNode::Ptr oldNode = old.node.lock();
    return !oldNode || (oldNode == node && old.small == holder.small);
  });
  const bool small = holder.small, folder = holder.folder;
  list.push_back(std::move(holder));
  if (small) holdSmall(id, node);
  if (!small && !folder) noteFileHolder(node.get(), id);
}

// Tells whether a live holder in the tree carries the file's bytes once the exceptions are set
// aside. The node except.besides is skipped, and holders inside except.inside are skipped unless
// they also lie in one of except.keeping. With inside /a and keeping /a/b, a holder at /a/b/f
// counts and one at /a/c/f does not.
bool HardLinkLedger::isCounted(FileID id, const Except& except) const {
  const auto found = holders_.find(id);
  if (found == holders_.end()) return false;
  for (const Holder& holder : found->second) {
    const FileNode::Ptr node = holder.node.lock();
    if (!node || node.get() == except.besides || !carries(holder, *node)) continue;
    if (!except.inside || !node->isInside(*except.inside)) return true;
    const bool kept = except.keeping && std::any_of(except.keeping->begin(), except.keeping->end(), [&node](const FileNode::Ptr& keep) {
                        return keep && node->isInside(*keep);
                      });
    if (kept) return true;
  }
  return false;
}

std::vector<Holder> HardLinkLedger::counting(FileID id) const {
  std::vector<Holder> result;
  const auto found = holders_.find(id);
  if (found == holders_.end()) return result;
  for (const Holder& holder : found->second) {
    const FileNode::Ptr node = holder.node.lock();
    if (node && carries(holder, *node)) result.push_back(holder);
  }
  return result;
}

// Has three answers: nothing when the ledger has no entry for the id, false when it knows the id
// but not among this folder's small files, and true when the folder holds it as small.
std::optional<bool> HardLinkLedger::counts(FileID id, const FileNode& inSmallFilesOf) const {
  if (!holders_.contains(id)) return std::nullopt;
  return holds(id, inSmallFilesOf);
}

bool HardLinkLedger::holds(FileID id, const FileNode& smallFilesOf) const {
  const auto found = holders_.find(id);
  if (found == holders_.end()) return false;
  return std::any_of(found->second.begin(), found->second.end(), [&](const Holder& holder) {
    return holder.small && sameNode(holder.node, &smallFilesOf);
  });
}

std::vector<FileNode::Ptr> HardLinkLedger::smallHolders(FileID id, const FileNode* besides) const {
  std::vector<FileNode::Ptr> folders;
  const auto found = holders_.find(id);
  if (found == holders_.end()) return folders;
  for (const Holder& holder : found->second) {
    if (!holder.small) continue;
    FileNode::Ptr node = holder.node.lock();
    if (node && node.get() != besides && node->reachesRoot()) folders.push_back(std::move(node));
  }
  return folders;
}

std::vector<HardLinkLedger::Entry> HardLinkLedger::entries() const {
  std::vector<Entry> result;
  result.reserve(holders_.size());
  eachEntry([&result](const FileID& id, const Holder& holder) { result.push_back({id, holder}); });
  return result;
}

namespace {

// Whether a node lies in one of `tops` or is one. Thousands of folders may leave at
// once: each holder's chain is walked once against all of them, not once for each.
class Within {
 public:
  // Null tops are dropped, so a list of nulls alone is empty and the callers return early instead
  // of walking the ledger.
  explicit Within(const std::vector<const FileNode*>& tops) : tops_(tops.begin(), tops.end()) { tops_.erase(nullptr); }
  bool empty() const { return tops_.empty(); }
  bool operator()(FileNode::Ptr node) const {
    for (; node; node = node->parent()) {
      if (tops_.contains(node.get())) return true;
    }
    return false;
  }

 private:
  std::unordered_set<const FileNode*> tops_;
};

}  // namespace

// Lists what leave would return for the same folders, but changes nothing. The holders are copies,
// so they stay usable when the ledger changes afterwards.
std::vector<HardLinkLedger::Entry> HardLinkLedger::countedInside(const std::vector<const FileNode*>& within) const {
  std::vector<Entry> result;
  const Within inside(within);
  if (inside.empty()) return result;
  for (const auto& [id, list] : holders_) {
    for (const Holder& holder : list) {
      FileNode::Ptr node = holder.node.lock();
      if (node && carries(holder, *node) && inside(std::move(node))) result.push_back({id, holder});
    }
  }
  return result;
}

// Removes the holders inside the given folders and returns those that carried bytes. It has to run
// while the folders are still attached: once they are cut from the root, carries() fails and their
// holders are removed without being returned.
std::vector<HardLinkLedger::Entry> HardLinkLedger::leave(const std::vector<const FileNode*>& within) {
  std::vector<Entry> result;
  const Within inside(within);
  if (inside.empty()) return result;
  bool dropped = false;
  for (auto entry = holders_.begin(); entry != holders_.end();) {
    dropped |= std::erase_if(entry->second, [&](const Holder& holder) {
                 FileNode::Ptr node = holder.node.lock();
                 if (!node) return true;
                 if (!inside(node)) return false;
                 // Copied out before the removal, for erase_if destroys the holder once this
                 // returns true.
                 if (carries(holder, *node)) result.push_back({entry->first, holder});
                 return true;
               }) > 0;
    // An id without holders must leave the map, because counts() takes a present id as known.
    entry = entry->second.empty() ? holders_.erase(entry) : std::next(entry);
  }
  std::erase_if(smallHoldings_, [&inside](const auto& holding) {
    FileNode::Ptr folder = holding.second.folder.lock();
    return !folder || inside(std::move(folder));
  });
  // Its keys are addresses, some of them freed: it is made anew rather than picked over.
  if (dropped && fileHoldings_) indexFileHolders();
  return result;
}

// Goes from the folder's own holding to the holders, which spares a walk over the whole ledger. An
// id in the holding without a matching holder adds nothing.
std::vector<HardLinkLedger::Entry> HardLinkLedger::heldSmallBy(const FileNode& folder) const {
  std::vector<Entry> result;
  const SmallHolding* holding = validHolding(&folder);
  if (!holding) return result;
  for (const FileID& id : holding->ids) {
    const auto found = holders_.find(id);
    if (found == holders_.end()) continue;
    for (const Holder& holder : found->second) {
      if (holder.small && sameNode(holder.node, &folder)) result.push_back({id, holder});
    }
  }
  return result;
}

// Ends one role of a node for an id: with small set, the folder's small holding goes and a holder
// of the same node that is not small stays, and the other way round. The matching reverse index is
// updated too, and a holding left without ids is removed.
void HardLinkLedger::drop(FileID id, const FileNode& node, bool small) {
  const auto found = holders_.find(id);
  if (found == holders_.end()) return;
  std::erase_if(found->second, [&](const Holder& holder) {
    const FileNode::Ptr held = holder.node.lock();
    return !held || (held.get() == &node && holder.small == small);
  });
  if (found->second.empty()) holders_.erase(found);
  if (!small) {
    unnoteFileHolder(&node, id);
    return;
  }
  if (SmallHolding* holding = validHolding(&node)) {
    holding->ids.erase(id);
    if (holding->ids.empty()) smallHoldings_.erase(&node);
  }
}

// Drops what the folder holds as small files, apart from the ids in except. Holders of the same
// ids in other nodes stay, and so does a holder of this folder that is not small.
void HardLinkLedger::forget(const FileNode& smallFilesOf, const std::unordered_set<FileID>& except) {
  SmallHolding* holding = validHolding(&smallFilesOf);
  if (!holding) return;
  for (const FileID& id : holding->ids) {
    if (except.contains(id)) continue;
    const auto found = holders_.find(id);
    if (found == holders_.end()) continue;
    std::erase_if(found->second, [&](const Holder& holder) {
      const FileNode::Ptr node = holder.node.lock();
      return !node || (holder.small && node.get() == &smallFilesOf);
    });
    if (found->second.empty()) holders_.erase(found);
  }
  // The ids are removed after the loop, since the loop walks this same set and erasing there would
  // invalidate its iterator.
  std::erase_if(holding->ids, [&except](const FileID& id) { return !except.contains(id); });
  if (holding->ids.empty()) smallHoldings_.erase(&smallFilesOf);
}

// Moves the holders of the given ids to the nodes that replace theirs. A node that is not in the
// map stays as it is, and one mapped to null loses its holder. If A and B both become C with the
// same small flag, one holder for C is left, with A's bytes if A came first.
void HardLinkLedger::repoint(const std::vector<FileID>& ids, const Replacements& to) {
  if (to.empty()) return;
  for (const FileID& id : ids) {
    const auto found = holders_.find(id);
    if (found == holders_.end()) continue;
    std::vector<Holder> renewed;
    for (const Holder& holder : found->second) {
      const FileNode::Ptr old = holder.node.lock();
      if (!old) continue;
      const auto replacement = to.find(old.get());
      const FileNode::Ptr target = replacement == to.end() ? old : replacement->second;
      if (!target) continue;
      const bool taken = std::any_of(renewed.begin(), renewed.end(), [&](const Holder& kept) {
        return kept.small == holder.small && sameNode(kept.node, target.get());
      });
      if (taken) continue;
      renewed.push_back({target, holder.small, holder.bytes, holder.folder});
      // The reverse indexes change just when the node did; a folder holder is in neither of them.
      if (target != old && holder.small) {
        if (SmallHolding* oldHolding = validHolding(old.get())) oldHolding->ids.erase(id);
        holdSmall(id, target);
      } else if (target != old && !holder.folder) {
        unnoteFileHolder(old.get(), id);
        noteFileHolder(target.get(), id);
      }
    }
    if (renewed.empty()) {
      holders_.erase(found);
    } else {
      found->second = std::move(renewed);
    }
  }
}

// Hands all that one node holds to another, at the cost of a pass over the whole ledger, where
// repoint visits the given ids alone. The old node must still be alive, or sameNode finds none of
// its holders. With a null target the holders are left without a node, and reads skip them like
// those of freed nodes.
void HardLinkLedger::move(const FileNode& from, const FileNode::Ptr& to) {
  for (auto& [id, list] : holders_) {
    const bool named = std::any_of(list.begin(), list.end(), [&](const Holder& h) { return sameNode(h.node, &from); });
    if (!named) continue;
    for (Holder& holder : list) {
      if (!sameNode(holder.node, &from)) continue;
      holder.node = to;
      if (!holder.small && !holder.folder) {
        unnoteFileHolder(&from, id);
        if (to) noteFileHolder(to.get(), id);
      }
    }
  }
  const auto found = smallHoldings_.find(&from);
  if (found == smallHoldings_.end()) return;
  // Tested before the entry is erased. A holding that belonged to a freed folder at this address
  // is thrown away, not handed on.
  const bool valid = sameNode(found->second.folder, &from);
  std::unordered_set<FileID> ids = std::move(found->second.ids);
  smallHoldings_.erase(found);
  if (valid && to) smallHoldings_[to.get()] = SmallHolding{to, std::move(ids)};
}

ListedIDs& HardLinkLedger::listed() {
  if (!listed_) listed_ = std::make_shared<ListedIDs>();
  return *listed_;
}

// Sets the tree and the second spelling of its root that holder() resolves paths with. The tree is
// held weakly, so holder() finds nothing once it is freed.
void HardLinkLedger::anchor(const FileNode::Ptr& tree, std::string realPath) {
  tree_ = tree;
  realTop_ = std::move(realPath);
}

// Finds the node that holds a named file in the anchored tree now. A file node at the mapped path
// comes first; without a node there, a name marked small is given to its parent folder with the
// bytes the caller passed in.
std::optional<Holder> HardLinkLedger::holder(const Named& named, const Except& except) const {
  const FileNode::Ptr top = tree_.lock();
  if (!named.path || !top) return std::nullopt;
  const FileNode* besides = except.besides;
  const FileNode* within = except.inside;
  const std::optional<std::string> mapped = FileNode::treePath(*named.path, top->path(), realTop_);
  if (!mapped) return std::nullopt;

  auto outsideWithin = [within](const FileNode& node) { return !within || !node.isInside(*within); };

  if (const FileNode::Ptr found = top->node(*mapped)) {
    if (!found->isDirectory() && found.get() != besides && found->totalBytes() > 0 && outsideWithin(*found)) {
      return Holder{found, false, found->totalBytes(), false};
    }
    // A node at the path settles the matter even if it cannot be the holder, being a directory,
    // empty or excluded. The parent folder is not tried, since a file with its own node is not
    // among the folded ones.
    return std::nullopt;
  }
  if (!named.small) return std::nullopt;

  const FileNode::Ptr folder = top->node(Platform::PathText::deletingLastPathComponent(*mapped));
  // A folder whose contents are unknown cannot be said to count the file.
  if (folder && folder->isDirectory() && !folder->contentsUnknown() && folder.get() != besides &&
      outsideWithin(*folder)) {
    return Holder{folder, true, named.bytes, false};
  }
  return std::nullopt;
}

}  // namespace DiskScanKit
