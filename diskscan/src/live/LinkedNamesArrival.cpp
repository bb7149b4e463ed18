// The arrival of a name in a folder by an attach (LinkedNames.h): whether the folder
// counts the name already, and the counts that waited on the folder.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include "live/LinkedNames.h"
#include "live/LinkedNamesReading.h"
#include "live/LinkedNamesSteps.h"
#include "tree/FoldedIDs.h"
#include "tree/ListedIDs.h"
#include "tree/TreeTotals.h"
#include "diskscan/TreeAccess.h"

namespace DiskScanKit::LinkedNames {
namespace {

using Ptr = FileNode::Ptr;
using Holder = HardLinkLedger::Holder;

// Whether `folder` counts the name a read of it left out (`listed.leftOut`) among its
// names without a node: it counts as many such names as it lists now with that one, and
// exactly the files whose bytes it carries among them, as a count taken after the name
// arrived does. One taken before counts one name less.
bool countsLeftOut(const HardLinkLedger& links, const FileNode& folder, const ListedIDs::Folder& listed) {
  const std::optional<std::uint64_t> counted = FoldedIDs::of(folder);
  if (!listed.leftOut || !counted) return false;
  if (folder.aggregatedFileCount() != static_cast<std::int64_t>(listed.folded.size()) + 1) return false;
  ListedIDs::Folder with = listed;
  with.folded.push_back(*listed.leftOut);
  return listedIDs(links, folder, with) == *counted;
}

// Files whose count left while `folder` could not tell whether it counts them take it
// up here now, where the folder lists them without a node (`listed`, read now).
void takeUpAwaited(HardLinkLedger& links, const Ptr& folder, const ListedIDs::Folder& listed) {
  std::vector<FileID> awaited = links.listed().awaited(*folder);
  std::erase_if(awaited, [&](const FileID& id) { return links.isCounted(id) || !foldsNow(listed, id); });
  if (awaited.empty()) return;
  std::unordered_set<FileID> passed;
  std::vector<const FileNode*> counting;
  // Still undecided while other arrivals wait: they stay awaited for the next.
  awaitUndecided(links, placeFolded(links, {{folder, &listed, std::move(awaited)}}, passed, counting), passed);
}

// Where `folder` counts exactly what it lists without a node (`listed`, read now), it
// gives up the bytes of the files among them that took a count elsewhere meanwhile.
void giveUpCountedElsewhere(HardLinkLedger& links, const Ptr& folder, const ListedIDs::Folder& listed) {
  std::vector<std::uint64_t> inodes = listed.folded;
  std::sort(inodes.begin(), inodes.end());
  inodes.erase(std::unique(inodes.begin(), inodes.end()), inodes.end());
  std::uint64_t all = 0;
  for (const std::uint64_t inode : inodes) all += FoldedIDs::mixed({listed.device, inode});
  // Only a folder that counts exactly what it lists without a node tells which it counts.
  const std::optional<std::uint64_t> now = FoldedIDs::of(*folder);
  if (!now || all != *now) return;
  std::int64_t bytes = 0;
  std::uint64_t ids = *now;
  for (const std::uint64_t inode : inodes) {
    const FileID id{listed.device, inode};
    if (links.holds(id, *folder)) continue;
    const std::vector<Holder> elsewhere = links.counting(id);
    if (elsewhere.empty()) continue;
    bytes += elsewhere.front().bytes;
    ids -= FoldedIDs::mixed(id);
  }
  if (bytes == 0) return;
  TreeAccess::shared().edit([&] {
    TreeTotals::setSmallFiles(*folder, std::max<std::int64_t>(0, folder->aggregatedFileBytes() - bytes),
                              folder->aggregatedFileCount());
    FoldedIDs::set(*folder, ids);
  });
}

}  // namespace

bool settleArrival(HardLinkLedger& links, const Ptr& folder, const FileNode& arriving) {
  const std::optional<std::uint64_t> counted = FoldedIDs::of(*folder);
  if (!counted || folder->contentsUnknown()) return false;
  // Only a name without a node may be counted already, and only by a folder that counts some.
  const bool mayCount = !arriving.isDirectory() && folder->aggregatedFileCount() > 0;
  if (!mayCount && !links.listed().awaits(*folder) && folder->aggregatedFileBytes() <= 0) return false;
  const std::vector<std::optional<ListedIDs::Folder>> read =
      readFolders({{folder, folder->path(), ListedIDs::childrenMark(*folder), arriving.name()}}, 1);
  if (!read.front()) return false;
  const ListedIDs::Folder& listed = *read.front();
  if (mayCount && countsLeftOut(links, *folder, listed)) return true;
  takeUpAwaited(links, folder, listed);
  giveUpCountedElsewhere(links, folder, listed);
  return false;
}

}  // namespace DiskScanKit::LinkedNames
