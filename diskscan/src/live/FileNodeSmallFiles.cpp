// Listing a folder's small files and putting their numbers into its node, plainly or
// with hard links counted once across the tree.
#include <algorithm>
#include <numeric>
#include <unordered_set>

#include "live/LinkedNames.h"
#include "live/LiveUpdate.h"
#include "live/SmallFilesDetail.h"
#include "tree/NameKey.h"
#include "tree/FoldedIDs.h"
#include "tree/TreeTotals.h"
#include "diskscan/DirectoryReader.h"
#include "diskscan/FileNode.h"
#include "diskscan/HardLinkLedger.h"
#include "diskscan/StallWatch.h"

namespace DiskScanKit {
namespace {

// The listing reads in bulk with the scanner's buffer size.
constexpr std::int64_t listingBufferSize = 131072;

}  // namespace

std::int64_t FileNode::SmallFiles::plainBytes() const {
  return std::accumulate(linked.begin(), linked.end(), bytes,
                         [](std::int64_t sum, const auto& entry) { return sum + entry.second; });
}

std::optional<FileNode::SmallFiles> LiveUpdate::listing(const std::string& path, std::int64_t threshold) {
  std::optional<DirectoryReader> reader;
  try {
    reader.emplace(path, listingBufferSize, true);
  } catch (const DirectoryReaderError&) {
    return std::nullopt;
  }
  FileNode::SmallFiles small;
  SmallFilesDetail detail;
  for (;;) {
    const long read = reader->read([&](const DirectoryReader::Entry& entry) {
      if (entry.error != 0 || entry.objectType == Platform::BulkDirectory::folderType) return;
      const std::int64_t bytes = entry.allocatedSize;
      const FileID id{entry.device, entry.fileID};
      // A negative threshold folds every file, as the scanner does.
      if (threshold >= 0 && bytes >= threshold) {
        detail.bigNames.push_back({std::string(entry.name), id, bytes, entry.linkCount >= 2});
        return;
      }
      ++small.count;
      if (entry.linkCount < 2) {
        small.bytes += bytes;
        detail.singleIDs += FoldedIDs::mixed(id);
      } else {
        small.linked[id] = bytes;
      }
    });
    if (read < 0) return std::nullopt;
    if (read == 0) {
      small.detail = std::make_shared<const SmallFilesDetail>(std::move(detail));
      return small;
    }
  }
}

std::optional<FileNode::SmallFiles> FileNode::listSmallFiles(const std::string& path, std::int64_t threshold,
                                                            double stallTimeout) {
  std::optional<std::optional<SmallFiles>> listed =
      StallWatch::bounded(stallTimeout, path, [path, threshold] { return LiveUpdate::listing(path, threshold); });
  if (!listed) return std::nullopt;
  return std::move(*listed);
}

std::optional<FileNode::SmallTotals> FileNode::smallFiles(const std::string& path, std::int64_t threshold) {
  const std::optional<SmallFiles> listed = listSmallFiles(path, threshold, 30);
  if (!listed) return std::nullopt;
  return SmallTotals{listed->plainBytes(), listed->count};
}

bool FileNode::recount(const Ptr& folder, SmallTotals smallFiles) {
  if (!folder) return false;
  return TreeAccess::shared().edit([&] {
    if (!folder->isDirectory() || folder->contentsUnknown()) return false;
    FoldedIDs::set(*folder, std::nullopt);
    return TreeTotals::setSmallFiles(*folder, smallFiles.bytes, smallFiles.count);
  });
}

bool FileNode::recount(const Ptr& folder, const SmallFiles& listed, HardLinkLedger& links,
                       std::optional<SmallTotals> atMost) {
  return LiveUpdate::recount(folder, listed, links, atMost, {});
}

bool LiveUpdate::recount(const FileNode::Ptr& folder, const FileNode::SmallFiles& listed, HardLinkLedger& links,
                         std::optional<FileNode::SmallTotals> atMost, const std::unordered_set<FileID>& met,
                         std::vector<HardLinkLedger::Entry>* leaving) {
  if (!folder || !folder->isDirectory() || folder->contentsUnknown()) return false;
  std::vector<FileID> meeting;
  for (const auto& [id, bytes] : listed.linked) {
    links.noteNames(id);
    if (!met.contains(id)) meeting.push_back(id);
  }
  static const SmallFilesDetail none;
  const SmallFilesDetail& detail = listed.detail ? *listed.detail : none;
  for (const SmallFilesDetail::BigName& big : detail.bigNames) {
    if (big.linked) links.noteNames(big.fileID);
    if (big.linked && !met.contains(big.fileID)) meeting.push_back(big.fileID);
  }
  // What the folder counts before: a name that leaves it passes the count on.
  const std::vector<HardLinkLedger::Entry> held = links.heldSmallBy(*folder);
  const std::vector<HardLinkLedger::Entry> gone = LinkedNames::dropGone(links, meeting);
  FileNode::SmallTotals totals{listed.bytes, listed.count};
  // A big name without a node here, of a file the tree counts: a file without bytes. One
  // the tree counts nowhere (its counting name left) is looked for, and failing that it
  // gets a node here, as a scan gives it.
  std::vector<const SmallFilesDetail::BigName*> uncounted;
  std::unordered_map<FileID, LinkedNames::Wanted> bigWanted;
  std::unordered_set<std::string> files;
  if (!detail.bigNames.empty()) {
    for (const FileNode::Ptr& child : folder->children()) {
      if (!child->isDirectory()) files.insert(nameKey(child->name()));
    }
  }
  for (const SmallFilesDetail::BigName& big : detail.bigNames) {
    if (files.contains(nameKey(big.name))) continue;
    if (big.linked && links.isCounted(big.fileID)) {
      ++totals.count;
    } else {
      uncounted.push_back(&big);
      if (big.linked && !met.contains(big.fileID)) {
        bigWanted.emplace(big.fileID, LinkedNames::Wanted{big.bytes, LinkedNames::Wanted::Size::big});
      }
    }
  }
  if (!bigWanted.empty()) LinkedNames::settleElsewhere(links, *folder, bigWanted, {.refolded = folder.get()});
  std::vector<const SmallFilesDetail::BigName*> newNodes;
  for (const SmallFilesDetail::BigName* big : uncounted) {
    if (links.isCounted(big->fileID)) {
      ++totals.count;
    } else if (std::none_of(newNodes.begin(), newNodes.end(), [big](const auto* made) { return made->fileID == big->fileID; })) {
      newNodes.push_back(big);
    } else {
      ++totals.count;  // a second name of one given a node just now
    }
  }
  std::unordered_map<FileID, std::int64_t> kept;
  std::unordered_map<FileID, LinkedNames::Wanted> untracked;
  for (const auto& [id, bytes] : listed.linked) {
    // Under a bound, only what the folder held before may count here.
    if (atMost && !links.holds(id, *folder)) continue;
    // Counted by a node elsewhere in the tree (or a small holding of another folder).
    if (links.isCounted(id, {.besides = folder.get()})) continue;
    if (links.isCounted(id) || met.contains(id)) {
      kept.emplace(id, bytes);
      continue;
    }
    const auto otherName = listed.otherNames.find(id);
    untracked.emplace(id, LinkedNames::Wanted{bytes, LinkedNames::Wanted::Size::small,
                                              otherName == listed.otherNames.end() ? nullptr : &otherName->second});
  }
  const std::unordered_set<FileID> elsewhere =
      untracked.empty() ? std::unordered_set<FileID>{}
                        : LinkedNames::settleElsewhere(links, *folder, untracked, {.refolded = folder.get()});
  for (const auto& [id, file] : untracked) {
    if (!elsewhere.contains(id)) kept.emplace(id, file.bytes);
  }
  // The folder counts the files of single link and those it keeps.
  std::uint64_t ids = detail.singleIDs;
  for (const auto& [id, bytes] : kept) {
    totals.bytes += bytes;
    ids += FoldedIDs::mixed(id);
  }
  if (atMost) {
    totals.bytes = std::min(totals.bytes, atMost->bytes);
    totals.count = std::min(totals.count, atMost->count);
  }
  std::unordered_set<FileID> keptIDs;
  for (const auto& [id, bytes] : kept) keptIDs.insert(id);
  links.forget(*folder, keptIDs);
  for (const auto& [id, bytes] : kept) links.take(id, {folder, true, bytes, false});
  // A refresh (which gives `leaving`) holds the folder's whole listing and judges what is
  // known of it itself.
  if (!leaving) LinkedNames::changed(links, *folder);
  bool changed = TreeAccess::shared().edit([&] {
    if (!folder->isDirectory() || folder->contentsUnknown()) return false;
    FoldedIDs::set(*folder, ids);
    return TreeTotals::setSmallFiles(*folder, totals.bytes, totals.count);
  });
  for (const SmallFilesDetail::BigName* big : newNodes) {
    const auto file = std::make_shared<FileNode>(big->name, false);
    file->setTotalBytes(big->bytes);
    if (!FileNode::attach(file, folder)) continue;
    links.take(big->fileID, {file, false, big->bytes, false});
    changed = true;
  }
  if (leaving) {
    leaving->insert(leaving->end(), held.begin(), held.end());
  } else {
    LinkedNames::passOn(links, *folder, held, {.refolded = folder.get()});
  }
  // A file met here whose counting name vanished and that this folder does not count
  // (one it has a node for) takes its count up under a name that stands, this one too.
  if (!gone.empty()) LinkedNames::passOn(links, *folder, gone, {});
  return changed;
}

}  // namespace DiskScanKit
