// Refreshing one folder of a live tree from a fresh listing of it.
#include <string>
#include <unordered_map>
#include <unordered_set>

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
  for (const auto& [name, big] : listing.bigFiles) {
    std::string key = nameKey(name);
    if (const auto found = files.find(key); found != files.end()) {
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
    if (big.fileID) {
      const FileID id = *big.fileID;
      if (links.isCounted(id, nullptr, this, {})) {
        ++countedElsewhere;
        for (Ptr& folder : links.smallHolders(id, this)) result.countAgain.push_back(std::move(folder));
        continue;
      }
      if (!links.knows(id)) {
        const auto otherName = listing.otherNames.find(id);
        if (otherName != listing.otherNames.end()) {
          if (std::optional<HardLinkLedger::Holder> holder =
                  links.holder(otherName->second, false, big.bytes, nullptr, nullptr)) {
            links.take(id, std::move(*holder));
            ++countedElsewhere;
            continue;
          }
        }
      }
    }
    const auto file = std::make_shared<FileNode>(name, false);
    file->setTotalBytes(big.bytes);
    if (!attach(file, self)) continue;
    if (big.fileID) links.take(*big.fileID, HardLinkLedger::Holder{file, false, big.bytes, false});
    present.insert(std::move(key));
    result.changed = true;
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
