// Refreshing one folder of a live tree from a fresh listing of it.
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "LinkedNames.h"
#include "NameKey.h"
#include "diskscan/FileNode.h"
#include "diskscan/FolderListing.h"
#include "diskscan/HardLinkLedger.h"

namespace DiskScanKit {

FileNode::Refreshed FileNode::refresh(const FolderListing& listing, const std::map<std::string, Measured>& arrived,
                                      HardLinkLedger& links) {
  Refreshed result;
  const Ptr self = shared_from_this();
  const std::optional<Children> before = TreeAccess::shared().walk([&]() -> std::optional<Children> {
    if (!isDirectory() || contentsUnknown()) return std::nullopt;
    return children();
  });
  if (!before) return result;

  // The listing by name key, so that names that differ only in normalisation match.
  std::unordered_set<std::string> listedFolders;
  for (const std::string& name : listing.folders) listedFolders.insert(nameKey(name));
  std::unordered_set<std::string> listedFiles;
  for (const auto& [name, big] : listing.bigFiles) listedFiles.insert(nameKey(name));

  // Gone: what the listing no longer has, a file that became small among it.
  std::unordered_set<std::string> present;
  std::unordered_map<std::string, Ptr> files;
  for (const Ptr& child : *before) {
    std::string key = nameKey(child->name());
    const bool listed = child->isDirectory() ? listedFolders.contains(key) : listedFiles.contains(key);
    if (!listed) {
      if (child->detachFromTree()) result.changed = true;
      continue;
    }
    if (!child->isDirectory()) files.emplace(key, child);
    present.insert(std::move(key));
  }

  // Big files: resized, counted elsewhere, or new.
  std::int64_t countedElsewhere = 0;
  const auto isCountedElsewhere = [&](const FileID& id) {
    if (!links.isCounted(id, nullptr, this, {})) return false;
    for (Ptr& folder : links.smallHolders(id, this)) result.countAgain.push_back(std::move(folder));
    return true;
  };
  const auto add = [&](const std::string& name, const FolderListing::BigFile& big) {
    const auto file = std::make_shared<FileNode>(name, false);
    file->setTotalBytes(big.bytes);
    if (!attach(file, self)) return;
    if (big.fileID) links.take(*big.fileID, HardLinkLedger::Holder{file, false, big.bytes, false});
    present.insert(nameKey(name));
    result.changed = true;
  };
  // Names of files the ledger does not track, settled together once the tree is searched.
  std::vector<std::pair<const std::string*, const FolderListing::BigFile*>> untracked;
  std::unordered_map<FileID, LinkedNames::Wanted> wanted;
  for (const auto& [name, big] : listing.bigFiles) {
    if (const auto found = files.find(nameKey(name)); found != files.end()) {
      const Ptr& file = found->second;
      const std::int64_t bytes = big.bytes;
      const bool resized = TreeAccess::shared().edit([&] {
        if (file->totalBytes() == bytes) return false;
        file->addBytesUpTheChain(bytes - file->totalBytes());
        return true;
      });
      result.changed = result.changed || resized;
      continue;
    }
    if (big.fileID && isCountedElsewhere(*big.fileID)) {
      ++countedElsewhere;
      continue;
    }
    if (big.fileID && !links.tracks(*big.fileID)) {
      const auto otherName = listing.otherNames.find(*big.fileID);
      wanted.emplace(*big.fileID,
                     LinkedNames::Wanted{big.bytes, LinkedNames::Wanted::Size::big,
                                         otherName == listing.otherNames.end() ? nullptr : &otherName->second});
      untracked.emplace_back(&name, &big);
      continue;
    }
    add(name, big);
  }
  // This folder's small files are about to be counted again: none of its names without
  // a node shows a file counted.
  const std::unordered_set<FileID> elsewhere = LinkedNames::settleElsewhere(links, *this, wanted, {.refolded = this});
  for (const auto& [name, big] : untracked) {
    // A second name of one file in this listing finds the first one's new node.
    if (elsewhere.contains(*big->fileID) || isCountedElsewhere(*big->fileID)) {
      ++countedElsewhere;
    } else {
      add(*name, *big);
    }
  }

  SmallFiles small = listing.small;
  small.count += countedElsewhere;
  if (recount(self, small, links)) result.changed = true;

  for (const auto& [name, measurement] : arrived) {
    const std::string key = nameKey(name);
    if (!listedFolders.contains(key) || present.contains(key)) continue;
    if (attach(measurement, self, links)) result.changed = true;
  }
  return result;
}

}  // namespace DiskScanKit
