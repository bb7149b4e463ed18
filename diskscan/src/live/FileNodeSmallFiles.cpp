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

// The listed files with several names, noted in the ledger as files that may have
// several names in the tree; gives those the update has not `met` already.
std::vector<FileID> meetLinked(HardLinkLedger& links, const FileNode::SmallFiles& listed, const SmallFilesDetail& detail,
                               const std::unordered_set<FileID>& met) {
  std::vector<FileID> meeting;
  for (const auto& [id, bytes] : listed.linked) {
    links.noteNames(id);
    if (!met.contains(id)) meeting.push_back(id);
  }
  for (const SmallFilesDetail::BigName& big : detail.bigNames) {
    if (!big.linked) continue;
    links.noteNames(big.fileID);
    if (!met.contains(big.fileID)) meeting.push_back(big.fileID);
  }
  return meeting;
}

// The big names the folder lists without a node of its own.
struct BigNames {
  std::int64_t countedElsewhere = 0;                    // files without bytes here
  std::vector<const SmallFilesDetail::BigName*> uncounted;  // to be given nodes here
};

// A big name without a node here, of a file the tree counts elsewhere, counts as a file
// without bytes, as a scan counts it. One the tree counts nowhere (its counting name
// left) is looked for, and failing that gets a node here, as a scan gives it; a second
// name of such a file counts without bytes.
BigNames bigNamesWithoutNode(HardLinkLedger& links, const FileNode& folder, const SmallFilesDetail& detail,
                             const std::unordered_set<FileID>& met) {
  BigNames big;
  if (detail.bigNames.empty()) return big;
  std::unordered_set<std::string> files;
  for (const FileNode::Ptr& child : folder.children()) {
    if (!child->isDirectory()) files.insert(nameKey(child->name()));
  }
  std::vector<const SmallFilesDetail::BigName*> uncounted;
  std::unordered_map<FileID, LinkedNames::Wanted> wanted;
  for (const SmallFilesDetail::BigName& name : detail.bigNames) {
    if (files.contains(nameKey(name.name))) continue;
    if (name.linked && links.isCounted(name.fileID)) {
      ++big.countedElsewhere;
      continue;
    }
    uncounted.push_back(&name);
    if (name.linked && !met.contains(name.fileID)) {
      wanted.emplace(name.fileID, LinkedNames::Wanted{name.bytes, LinkedNames::Wanted::Size::big});
    }
  }
  if (!wanted.empty()) LinkedNames::settleElsewhere(links, folder, wanted, {.refolded = &folder});
  for (const SmallFilesDetail::BigName* name : uncounted) {
    const auto givenANode = [name](const SmallFilesDetail::BigName* made) { return made->fileID == name->fileID; };
    if (links.isCounted(name->fileID) || std::any_of(big.uncounted.begin(), big.uncounted.end(), givenANode)) {
      ++big.countedElsewhere;
    } else {
      big.uncounted.push_back(name);
    }
  }
  return big;
}

// The listed small files of several names whose bytes count here, with their bytes: not
// those another name in the tree counts (looked for where the ledger counts them
// nowhere), and, under a bound, only those the folder held before.
std::unordered_map<FileID, std::int64_t> keptHere(HardLinkLedger& links, const FileNode::Ptr& folder,
                                                  const FileNode::SmallFiles& listed,
                                                  std::optional<FileNode::SmallTotals> atMost,
                                                  const std::unordered_set<FileID>& met) {
  std::unordered_map<FileID, std::int64_t> kept;
  std::unordered_map<FileID, LinkedNames::Wanted> unplaced;
  for (const auto& [id, bytes] : listed.linked) {
    if (atMost && !links.holds(id, *folder)) continue;
    // Counted by a node elsewhere in the tree (or a small holding of another folder).
    if (links.isCounted(id, {.besides = folder.get()})) continue;
    if (links.isCounted(id) || met.contains(id)) {
      kept.emplace(id, bytes);
      continue;
    }
    const auto otherName = listed.otherNames.find(id);
    unplaced.emplace(id, LinkedNames::Wanted{bytes, LinkedNames::Wanted::Size::small,
                                             otherName == listed.otherNames.end() ? nullptr : &otherName->second});
  }
  if (unplaced.empty()) return kept;
  const std::unordered_set<FileID> elsewhere =
      LinkedNames::settleElsewhere(links, *folder, unplaced, {.refolded = folder.get()});
  for (const auto& [id, file] : unplaced) {
    if (!elsewhere.contains(id)) kept.emplace(id, file.bytes);
  }
  return kept;
}

// Makes the folder count the listed files of single link, `kept` and `elsewhere` more
// without bytes (never above `atMost`): the ledger's small holdings of the folder become
// `kept`, then its numbers and mark change in one edit. What is known of its listing is
// forgotten where `forgetListing`. Gives whether the numbers changed.
bool countHere(HardLinkLedger& links, const FileNode::Ptr& folder, const FileNode::SmallFiles& listed,
               std::int64_t elsewhere, const std::unordered_map<FileID, std::int64_t>& kept,
               std::optional<FileNode::SmallTotals> atMost, bool forgetListing) {
  FileNode::SmallTotals totals{listed.bytes, listed.count + elsewhere};
  std::uint64_t ids = listed.detail ? listed.detail->singleIDs : 0;
  std::unordered_set<FileID> keptIDs;
  for (const auto& [id, bytes] : kept) {
    totals.bytes += bytes;
    ids += FoldedIDs::mixed(id);
    keptIDs.insert(id);
  }
  if (atMost) {
    totals.bytes = std::min(totals.bytes, atMost->bytes);
    totals.count = std::min(totals.count, atMost->count);
  }
  links.forget(*folder, keptIDs);
  for (const auto& [id, bytes] : kept) links.take(id, {folder, true, bytes, false});
  if (forgetListing) LinkedNames::changed(links, *folder);
  return TreeAccess::shared().edit([&] {
    if (!folder->isDirectory() || folder->contentsUnknown()) return false;
    FoldedIDs::set(*folder, ids);
    return TreeTotals::setSmallFiles(*folder, totals.bytes, totals.count);
  });
}

// Gives each of `names` (big files the tree counts nowhere) the node a scan gives it.
bool giveNodes(HardLinkLedger& links, const FileNode::Ptr& folder, const std::vector<const SmallFilesDetail::BigName*>& names) {
  bool changed = false;
  for (const SmallFilesDetail::BigName* big : names) {
    const auto file = std::make_shared<FileNode>(big->name, false);
    file->setTotalBytes(big->bytes);
    if (!FileNode::attach(file, folder)) continue;
    links.take(big->fileID, {file, false, big->bytes, false});
    changed = true;
  }
  return changed;
}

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
  static const SmallFilesDetail none;
  const SmallFilesDetail& detail = listed.detail ? *listed.detail : none;
  // What the folder counts before: a name that leaves it passes the count on.
  const std::vector<HardLinkLedger::Entry> held = links.heldSmallBy(*folder);
  const std::vector<HardLinkLedger::Entry> gone = LinkedNames::dropGone(links, meetLinked(links, listed, detail, met));
  const BigNames big = bigNamesWithoutNode(links, *folder, detail, met);
  const std::unordered_map<FileID, std::int64_t> kept = keptHere(links, folder, listed, atMost, met);
  bool changed = countHere(links, folder, listed, big.countedElsewhere, kept, atMost, !leaving);
  changed |= giveNodes(links, folder, big.uncounted);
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
