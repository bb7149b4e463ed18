// Splicing a fresh measurement of a folder into a live tree, keeping node identities.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

#include "live/LinkedNames.h"
#include "tree/NameKey.h"
#include "tree/FoldedIDs.h"
#include "tree/TreeTotals.h"
#include "diskscan/FileNode.h"
#include "diskscan/HardLinkLedger.h"

namespace DiskScanKit {

namespace {

using Ptr = FileNode::Ptr;

// A folder the tree knows in full stays as it is when the fresh measurement could not
// read it in full: a stalled read must not empty it.
bool keepsAsItWas(const FileNode& old, const FileNode& fresh) { return fresh.contentsUnknown() && !old.contentsUnknown(); }

// The first child of each name; later children of a name already seen go to `repeated`.
std::unordered_map<std::string, Ptr> firstOfEachName(const FileNode::Children& children, bool foldersOnly,
                                                     FileNode::Children* repeated) {
  std::unordered_map<std::string, Ptr> index;
  index.reserve(children.size());
  for (const Ptr& child : children) {
    if (foldersOnly && !child->isDirectory()) continue;
    if (!index.try_emplace(nameKey(child->name()), child).second && repeated) repeated->push_back(child);
  }
  return index;
}

// The old folders that the splice will keep as they were: the same walk over matching
// folders as the splice, the same first child of a repeated name, so that the hard-link
// settling counts on exactly the folders that stay.
FileNode::Children keptAsTheyWere(const Ptr& old, const Ptr& fresh) {
  FileNode::Children kept;
  std::vector<std::pair<Ptr, Ptr>> pairs{{old, fresh}};
  while (!pairs.empty()) {
    const Ptr o = std::move(pairs.back().first), r = std::move(pairs.back().second);
    pairs.pop_back();
    const auto folders = firstOfEachName(o->children(), true, nullptr);
    for (const Ptr& c : r->children()) {
      if (!c->isDirectory()) continue;
      const auto found = folders.find(nameKey(c->name()));
      if (found == folders.end()) continue;
      if (keepsAsItWas(*found->second, *c)) {
        kept.push_back(found->second);
      } else {
        pairs.emplace_back(found->second, c);
      }
    }
  }
  return kept;
}

// The node that holds each file in a measurement's ledger.
std::unordered_map<FileID, const FileNode*> measuredHoldersOf(const HardLinkLedger* measured) {
  std::unordered_map<FileID, const FileNode*> holders;
  if (measured) {
    measured->eachEntry([&holders](const FileID& id, const HardLinkLedger::Holder& holder) {
      holders.emplace(id, holder.node.lock().get());
    });
  }
  return holders;
}

// The files of `counted` whose file nodes the splice kept by name although the measured
// twin does not count them: another file may have been renamed over the name.
std::vector<FileID> keptByNameOnly(const std::vector<HardLinkLedger::Entry>& counted,
                                   const HardLinkLedger::Replacements& replacements,
                                   const std::unordered_map<FileID, const FileNode*>& measuredHolders) {
  std::unordered_map<const FileNode*, const FileNode*> twins;  // kept file node -> its measured twin
  for (const auto& [fresh, old] : replacements) {
    if (old && !old->isDirectory()) twins.emplace(old.get(), fresh);
  }
  std::vector<FileID> doubtful;
  for (const HardLinkLedger::Entry& entry : counted) {
    if (entry.holder.small || entry.holder.folder) continue;
    const Ptr node = entry.holder.node.lock();
    const auto twin = node ? twins.find(node.get()) : twins.end();
    if (twin == twins.end()) continue;  // it left the tree: its count passes on as it is
    const auto holder = measuredHolders.find(entry.fileID);
    if (holder == measuredHolders.end() || holder->second != twin->second) doubtful.push_back(entry.fileID);
  }
  return doubtful;
}

// Drops the holdings of kept file nodes that carried no bytes before the splice (second
// names kept at 0 bytes) where the measured twin is not the file's holder: a name renamed
// over by another file would otherwise take its old file's count up again as soon as it
// carries the newcomer's bytes. A second name that still stands needs no holding to take
// a count passed on to it later. The holdings that carried bytes are checked on disk.
void dropIdleHoldings(HardLinkLedger& links, const std::vector<HardLinkLedger::Entry>& counted,
                      const HardLinkLedger::Replacements& replacements,
                      const std::unordered_map<FileID, const FileNode*>& holders) {
  if (links.count() == 0) return;
  std::unordered_map<const FileNode*, std::vector<FileID>> carried;
  for (const HardLinkLedger::Entry& entry : counted) {
    if (!entry.holder.small && !entry.holder.folder) carried[entry.holder.node.lock().get()].push_back(entry.fileID);
  }
  for (const auto& [fresh, old] : replacements) {
    if (!old || old->isDirectory()) continue;
    const auto byOld = carried.find(old.get());
    for (const FileID& id : links.heldBy(*old)) {
      if (byOld != carried.end() && std::find(byOld->second.begin(), byOld->second.end(), id) != byOld->second.end()) continue;
      const auto holder = holders.find(id);
      if (holder == holders.end() || holder->second != fresh) links.drop(id, *old, false);
    }
  }
}

}  // namespace

FileNode::Spliced FileNode::takeIn(const Measured& measurement, HardLinkLedger& links) {
  const Ptr self = shared_from_this();
  const Ptr& measuredTop = measurement.node;
  const std::optional<Children> kept = TreeAccess::shared().walk([&]() -> std::optional<Children> {
    if (!measuredTop || !isDirectory() || !measuredTop->isDirectory()) return std::nullopt;
    if (keepsAsItWas(*this, *measuredTop)) return Children{self};
    return keptAsTheyWere(self, measuredTop);
  });
  if (!kept) return {};
  // A measurement that could not read this folder itself keeps it whole, as a stalled
  // subfolder is kept: the ledger and the tree stay as they are.
  if (kept->size() == 1 && kept->front() == self) return Spliced{0, 1};

  // What this folder's subtree counts before the splice: where a name leaves with it,
  // another name in the tree takes the count up.
  const std::vector<HardLinkLedger::Entry> counted = links.countedInside({this});
  const std::vector<FileID> taken = settleLinks(measurement, links, this, *kept);

  HardLinkLedger::Replacements replacements;
  Children visited;
  const Spliced spliced = TreeAccess::shared().edit([&] {
    const std::int64_t before = totalBytes_;
    std::int64_t unchanged = 0;
    std::vector<std::pair<Ptr, Ptr>> pairs{{self, measuredTop}};
    while (!pairs.empty()) {
      const Ptr old = std::move(pairs.back().first), fresh = std::move(pairs.back().second);
      pairs.pop_back();
      visited.push_back(old);
      replacements[fresh.get()] = old;
      old->setAggregatedFileBytes(fresh->aggregatedFileBytes());
      old->setAggregatedFileCount(fresh->aggregatedFileCount());
      FoldedIDs::set(*old, FoldedIDs::of(*fresh));
      old->setContentsUnknown(fresh->contentsUnknown());

      Children leaving;
      auto index = firstOfEachName(old->children(), false, &leaving);
      Children list;
      list.reserve(fresh->children().size());
      const auto moveIn = [&](const Ptr& c) {
        c->parent_ = old;
        list.push_back(c);
      };
      for (const Ptr& c : fresh->children()) {
        const auto found = index.find(nameKey(c->name()));
        if (found == index.end()) {
          moveIn(c);
          continue;
        }
        Ptr o = std::move(found->second);
        index.erase(found);
        if (o->isDirectory() && c->isDirectory()) {
          if (keepsAsItWas(*o, *c)) {
            ++unchanged;
          } else {
            pairs.emplace_back(o, c);
          }
          list.push_back(std::move(o));
        } else if (!o->isDirectory() && !c->isDirectory()) {
          o->totalBytes_ = c->totalBytes_;
          replacements[c.get()] = o;
          list.push_back(std::move(o));
        } else {
          leaving.push_back(std::move(o));
          moveIn(c);
        }
      }
      for (auto& [key, o] : index) leaving.push_back(std::move(o));
      for (const Ptr& o : leaving) o->clearParent();
      old->folder_->children = std::move(list);
    }
    // Deeper folders come later in the visiting order, so every child's total is final
    // by the time its folder is summed.
    for (auto it = visited.rbegin(); it != visited.rend(); ++it) TreeTotals::sumUp(**it);
    const std::int64_t change = totalBytes_ - before;
    if (const Ptr above = parent()) above->addBytesUpTheChain(change);
    return Spliced{change, unchanged};
  });
  // The folders that took the measurement's small files hold what their measured twins
  // held, and nothing of what they folded before.
  for (const Ptr& folder : visited) {
    links.forget(*folder, {});
    LinkedNames::changed(links, *folder);
  }
  const std::unordered_map<FileID, const FileNode*> measuredHolders = measuredHoldersOf(measurement.links.get());
  dropIdleHoldings(links, counted, replacements, measuredHolders);
  links.repoint(taken, replacements);
  // The folders that moved in bring what their scan listed.
  if (measurement.links) LinkedNames::taken(links, *measurement.links, *this);
  LinkedNames::dropGone(links, keptByNameOnly(counted, replacements, measuredHolders));
  LinkedNames::passOn(links, *this, counted, {.replaced = this, .kept = &*kept});
  return spliced;
}

}  // namespace DiskScanKit
