// Refreshing one folder of a live tree from a fresh listing of it.
#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "live/LinkedNames.h"
#include "live/LiveUpdate.h"
#include "live/RefreshMeeting.h"
#include "tree/NameKey.h"
#include "diskscan/FileNode.h"
#include "diskscan/FolderListing.h"
#include "diskscan/HardLinkLedger.h"

namespace DiskScanKit {
namespace {

using Ptr = FileNode::Ptr;
using LiveUpdate::Meeting;
using LiveUpdate::Resize;

// Sets a file's total, moving the change up the chain, in an edit.
bool resize(const Ptr& file, std::int64_t bytes) {
  if (file->totalBytes() == bytes) return false;
  TreeAccess::shared().edit([&] { file->addBytesUpTheChain(bytes - file->totalBytes()); });
  return true;
}

// The listed sizes of still-listed files. A file with several names carries bytes under
// one of them only: a node that does not carry them (a second name that a scan kept at
// 0 bytes) is not resized into a second count, and one whose other names no longer
// count takes them up.
bool resizeFiles(const Meeting& meeting, HardLinkLedger& links) {
  bool changed = false;
  for (const Resize& resized : meeting.resized) {
    if (!resized.id) {
      changed |= resize(resized.node, resized.bytes);
    } else if (links.isCounted(*resized.id, {.besides = resized.node.get()})) {
      changed |= resize(resized.node, 0);
    } else {
      changed |= resize(resized.node, resized.bytes);
      links.take(*resized.id, {resized.node, false, resized.bytes, false});
    }
  }
  return changed;
}

// New big files: counted elsewhere (a second name of one file in this listing finds the
// first one's new node) as small files without bytes, or given nodes. Gives the number
// counted elsewhere; the folders whose small files count them go to `countAgain`.
std::int64_t addFiles(const Meeting& meeting, const FolderListing& listing, const Ptr& folder,
                      HardLinkLedger& links, FileNode::Refreshed& result) {
  std::int64_t countedElsewhere = 0;
  for (const std::size_t at : meeting.unmatched) {
    const FolderListing::Entry entry = listing.entry(at);
    if (entry.isFolder) continue;
    if (const std::optional<FileID>& id = entry.big.fileID; id && links.isCounted(*id, {.besides = folder.get()})) {
      for (Ptr& holder : links.smallHolders(*id, folder.get())) result.countAgain.push_back(std::move(holder));
      // Where every file gets a node, a scan keeps a second name's at 0 bytes.
      if (links.nodeThreshold() == 0 && FileNode::attach(std::make_shared<FileNode>(entry.name, false), folder)) {
        result.changed = true;
      } else {
        ++countedElsewhere;
      }
      continue;
    }
    const auto file = std::make_shared<FileNode>(entry.name, false);
    file->setTotalBytes(entry.big.bytes);
    if (!FileNode::attach(file, folder)) continue;
    if (entry.big.fileID) links.take(*entry.big.fileID, {file, false, entry.big.bytes, false});
    result.changed = true;
  }
  return countedElsewhere;
}

// Names that another file took, renamed over them: a holder's count passes on (it goes
// to `leaving`), and a file node with bytes whose name stands for a hard-linked file it
// does not hold now is resized as that file, so that the file counts where the ledger
// says (a newcomer of the same size is not among the listing's size changes).
void renamedOver(Meeting& meeting, const FolderListing& listing, const FileNode& folder, HardLinkLedger& links,
                 std::vector<HardLinkLedger::Entry>& leaving) {
  for (HardLinkLedger::Entry& dropped : LinkedNames::dropRenamedOver(links, folder, listing)) {
    leaving.push_back(std::move(dropped));
  }
  std::unordered_map<std::string, std::pair<std::int64_t, FileID>> linked;  // by name key
  for (std::size_t at = 0; at < listing.entryCount(); ++at) {
    const FolderListing::Entry entry = listing.entry(at);
    if (!entry.isFolder && entry.big.fileID) {
      linked.emplace(nameKey(entry.name), std::pair(entry.big.bytes, *entry.big.fileID));
    }
  }
  if (linked.empty()) return;
  std::unordered_set<const FileNode*> resized;
  for (const Resize& resize : meeting.resized) resized.insert(resize.node.get());
  const FileNode::Children children = TreeAccess::shared().walk([&] { return folder.children(); });
  for (const Ptr& child : children) {
    if (child->isDirectory() || child->totalBytes() <= 0 || resized.contains(child.get())) continue;
    const auto found = linked.find(nameKey(child->name()));
    if (found == linked.end()) continue;
    const auto& [bytes, id] = found->second;
    const std::vector<FileID> held = links.heldBy(*child);
    if (std::find(held.begin(), held.end(), id) != held.end()) continue;
    meeting.resized.push_back({child, bytes, id});
    meeting.linked.push_back(id);
  }
}

}  // namespace

FileNode::Refreshed FileNode::refresh(const FolderListing& listing, const std::map<std::string, Measured>& arrived,
                                      HardLinkLedger& links) {
  Refreshed result;
  const Ptr self = shared_from_this();
  std::optional<Meeting> meeting = TreeAccess::shared().walk([&]() -> std::optional<Meeting> {
    if (!isDirectory() || contentsUnknown()) return std::nullopt;
    return LiveUpdate::meet(*this, listing, arrived);
  });
  if (!meeting) return result;

  // Gone: what the listing no longer has, a file that became small among it. Where a
  // name that counted a file leaves, another name in the tree takes the count up.
  std::vector<const FileNode*> leavingNodes;
  for (const Ptr& child : meeting->gone) leavingNodes.push_back(child.get());
  std::vector<HardLinkLedger::Entry> leaving = links.leave(leavingNodes);
  renamedOver(*meeting, listing, *this, links, leaving);
  for (const Ptr& child : meeting->gone) {
    if (child->detachFromTree()) result.changed = true;
    // Thousands of folders may leave at once, and as many arrive in the next update:
    // the room kept for what those that left listed goes to them.
    LinkedNames::left(links, *child);
  }

  const std::unordered_set<FileID> met = LiveUpdate::settleMet(*meeting, *this, listing, arrived, links);
  if (resizeFiles(*meeting, links)) result.changed = true;
  SmallFiles small = listing.small;
  small.count += addFiles(*meeting, listing, self, links, result);
  if (LiveUpdate::recount(self, small, links, std::nullopt, met, &leaving)) result.changed = true;

  // Thousands of folders may arrive at once (an archive unpacked): their names are
  // checked against an index of the children, not against every child in turn. The
  // folder's own files were just counted anew from this listing, against everything met,
  // so an arrival has nothing of theirs to settle first (a read of the whole folder),
  // as it has when it comes alone.
  std::optional<LiveUpdate::ChildNames> names;
  for (const auto& [name, measurement] : arrived) {
    if (!meeting->newFolders.contains(nameKey(name))) continue;
    if (!names) names = LiveUpdate::childNames(*this);
    if (LiveUpdate::attach(measurement, self, links, met, &*names)) result.changed = true;
  }
  // A folder that did not change on disk keeps what is known of its listing: a later
  // search would otherwise read again every folder refreshed since.
  LinkedNames::refreshed(links, *this, listing);
  if (!leaving.empty()) LinkedNames::passOn(links, *this, leaving, {.refolded = this});
  return result;
}

}  // namespace DiskScanKit
