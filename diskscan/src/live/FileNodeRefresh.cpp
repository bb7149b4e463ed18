// Refreshing one folder of a live tree from a fresh listing of it.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "live/LinkedNames.h"
#include "live/LiveUpdate.h"
#include "tree/NameKey.h"
#include "diskscan/FileNode.h"
#include "diskscan/FolderListing.h"
#include "diskscan/HardLinkLedger.h"

namespace DiskScanKit {
namespace {

using Ptr = FileNode::Ptr;

// A file child whose listed size differs from its total.
struct Resize {
  Ptr node;
  std::int64_t bytes;
  std::optional<FileID> id;  // the file's, when it has several names
};

// How a folder's children stand to its fresh listing.
struct Comparison {
  FileNode::Children gone;             // children the listing no longer has
  std::vector<Resize> resized;         // file children with their new sizes
  std::vector<std::size_t> unmatched;  // listed entries without a child, by position
};

// Compares the children from `from` on with the listed entries from `from` on, by name
// key (names that differ only in normalisation are one name) and kind. Children are
// indexed once, by a view of their own names where those are their keys; a listed
// name that has a child keeps every child of its key and kind, and the first file of
// them takes the listed size.
void compareByName(const FileNode::Children& children, const FolderListing& listing, std::size_t from,
                   Comparison& comparison) {
  const std::size_t count = children.size() - from;
  constexpr std::uint32_t none = UINT32_MAX;
  std::vector<std::string> owned;  // keys that are not the names themselves
  owned.reserve(count);
  std::unordered_map<std::string_view, std::uint32_t> first;  // key -> its first child
  first.reserve(count);
  std::vector<std::uint32_t> next(count, none);  // the next child of the same key
  // From the last child to the first, so that each key's children chain in their order.
  for (std::uint32_t at = static_cast<std::uint32_t>(count); at-- > 0;) {
    const std::string_view name = children[from + at]->name();
    const std::string_view key = isASCII(name) ? name : std::string_view(owned.emplace_back(nameKey(name)));
    const auto [found, added] = first.try_emplace(key, at);
    if (!added) next[at] = std::exchange(found->second, at);
  }

  std::vector<bool> kept(count, false);
  std::string scratch;
  for (std::size_t at = from; at < listing.entryCount(); ++at) {
    const FolderListing::Entry entry = listing.entry(at);
    const std::string_view key = isASCII(entry.name) ? entry.name : std::string_view(scratch = nameKey(entry.name));
    const auto found = first.find(key);
    bool matched = false;
    for (std::uint32_t child = found == first.end() ? none : found->second; child != none; child = next[child]) {
      const Ptr& node = children[from + child];
      if (node->isDirectory() != entry.isFolder) continue;
      if (!entry.isFolder && !matched && node->totalBytes() != entry.big.bytes) {
        comparison.resized.push_back({node, entry.big.bytes, entry.big.fileID});
      }
      kept[child] = true;
      matched = true;
    }
    if (!matched) comparison.unmatched.push_back(at);
  }
  for (std::uint32_t at = 0; at < count; ++at) {
    if (!kept[at]) comparison.gone.push_back(children[from + at]);
  }
}

// An unchanged folder lists its entries in the order of its children, so they are
// compared in step first, without hashing; the rest, from the first difference on, by name.
Comparison compare(const FileNode::Children& children, const FolderListing& listing) {
  Comparison comparison;
  std::size_t at = 0;
  for (; at < children.size() && at < listing.entryCount(); ++at) {
    const FolderListing::Entry entry = listing.entry(at);
    const FileNode& child = *children[at];
    if (child.name() != entry.name || child.isDirectory() != entry.isFolder) break;
    if (!entry.isFolder && child.totalBytes() != entry.big.bytes) {
      comparison.resized.push_back({children[at], entry.big.bytes, entry.big.fileID});
    }
  }
  if (at < children.size() || at < listing.entryCount()) compareByName(children, listing, at, comparison);
  return comparison;
}

// The files with several names that a refresh meets: the listed ones that may change
// what the tree counts, and those of the arriving subfolders.
std::vector<FileID> filesMet(const Comparison& comparison, const FolderListing& listing,
                             const std::map<std::string, FileNode::Measured>& arrived) {
  std::vector<FileID> met;
  for (const Resize& resized : comparison.resized) {
    if (resized.id) met.push_back(*resized.id);
  }
  for (const std::size_t at : comparison.unmatched) {
    if (const std::optional<FileID>& id = listing.entry(at).big.fileID) met.push_back(*id);
  }
  for (const auto& [id, bytes] : listing.small.linked) met.push_back(id);
  for (const auto& [name, measurement] : arrived) {
    if (!measurement.links) continue;
    for (const HardLinkLedger::Entry& entry : measurement.links->entries()) met.push_back(entry.fileID);
  }
  return met;
}

}  // namespace

FileNode::Refreshed FileNode::refresh(const FolderListing& listing, const std::map<std::string, Measured>& arrived,
                                      HardLinkLedger& links) {
  using Wanted = LinkedNames::Wanted;
  Refreshed result;
  const Ptr self = shared_from_this();
  const std::optional<Comparison> comparison = TreeAccess::shared().walk([&]() -> std::optional<Comparison> {
    if (!isDirectory() || contentsUnknown()) return std::nullopt;
    return compare(children(), listing);
  });
  if (!comparison) return result;

  // Gone: what the listing no longer has, a file that became small among it. Where a
  // name that counted a file leaves, another name in the tree takes the count up.
  std::vector<const FileNode*> leavingNodes;
  for (const Ptr& child : comparison->gone) leavingNodes.push_back(child.get());
  std::vector<HardLinkLedger::Entry> leaving = links.countedInside(leavingNodes);
  for (const Ptr& child : comparison->gone) {
    if (child->detachFromTree()) result.changed = true;
  }
  const auto resize = [&](const Ptr& file, std::int64_t bytes) {
    if (file->totalBytes() == bytes) return;
    TreeAccess::shared().edit([&] { file->addBytesUpTheChain(bytes - file->totalBytes()); });
    result.changed = true;
  };
  const auto isCountedElsewhere = [&](const FileID& id, const FileNode* besides) {
    return links.isCounted(id, {.besides = besides});
  };

  // Of the files with several names that this refresh meets, the ledger's holders that
  // no longer stand are dropped, and those it does not track are looked for, at once.
  const std::vector<FileID> meeting = filesMet(*comparison, listing, arrived);
  LinkedNames::dropGone(links, meeting);
  std::unordered_map<FileID, Wanted> wanted;
  const auto lookFor = [&](const FileID& id, std::int64_t bytes, Wanted::Size size) {
    const auto otherName = listing.otherNames.find(id);
    wanted.emplace(id, Wanted{bytes, size, otherName == listing.otherNames.end() ? nullptr : &otherName->second});
  };
  for (const Resize& resized : comparison->resized) {
    if (!resized.id) {
      resize(resized.node, resized.bytes);
    } else if (!isCountedElsewhere(*resized.id, resized.node.get()) && resized.node->totalBytes() <= 0 &&
               !links.tracks(*resized.id)) {
      lookFor(*resized.id, resized.bytes, Wanted::Size::big);
    }
  }
  std::unordered_set<std::string> newFolders;
  for (const std::size_t at : comparison->unmatched) {
    const FolderListing::Entry entry = listing.entry(at);
    if (entry.isFolder) {
      newFolders.insert(nameKey(entry.name));
    } else if (const std::optional<FileID>& id = entry.big.fileID;
               id && !isCountedElsewhere(*id, this) && !links.tracks(*id)) {
      lookFor(*id, entry.big.bytes, Wanted::Size::big);
    }
  }
  for (const auto& [id, bytes] : listing.small.linked) {
    if (!isCountedElsewhere(id, this) && !links.tracks(id)) lookFor(id, bytes, Wanted::Size::small);
  }
  for (const auto& [name, measurement] : arrived) {
    if (newFolders.contains(nameKey(name))) LiveUpdate::untracked(measurement, links, {}, wanted);
  }
  // This folder's small files are about to be counted again: none of its names without
  // a node shows a file counted.
  if (!wanted.empty()) LinkedNames::settleElsewhere(links, *this, wanted, {.refolded = this});
  const std::unordered_set<FileID> met(meeting.begin(), meeting.end());

  // A file with several names carries bytes under one of them only: a node that does
  // not carry them (a second name that a scan kept at 0 bytes) is not resized into a
  // second count, and one whose other names no longer count takes them up.
  for (const Resize& resized : comparison->resized) {
    if (!resized.id) continue;
    if (isCountedElsewhere(*resized.id, resized.node.get())) {
      resize(resized.node, 0);
    } else {
      resize(resized.node, resized.bytes);
      links.take(*resized.id, HardLinkLedger::Holder{resized.node, false, resized.bytes, false});
    }
  }
  // New big files: counted elsewhere (a second name of one file in this listing finds
  // the first one's new node), or given nodes; new folders wait for their arrival.
  std::int64_t countedElsewhere = 0;
  for (const std::size_t at : comparison->unmatched) {
    const FolderListing::Entry entry = listing.entry(at);
    if (entry.isFolder) continue;
    if (const std::optional<FileID>& id = entry.big.fileID; id && isCountedElsewhere(*id, this)) {
      for (Ptr& folder : links.smallHolders(*id, this)) result.countAgain.push_back(std::move(folder));
      ++countedElsewhere;
      continue;
    }
    const auto file = std::make_shared<FileNode>(entry.name, false);
    file->setTotalBytes(entry.big.bytes);
    if (!attach(file, self)) continue;
    if (entry.big.fileID) links.take(*entry.big.fileID, HardLinkLedger::Holder{file, false, entry.big.bytes, false});
    result.changed = true;
  }

  SmallFiles small = listing.small;
  small.count += countedElsewhere;
  if (LiveUpdate::recount(self, small, links, std::nullopt, met, &leaving)) result.changed = true;

  for (const auto& [name, measurement] : arrived) {
    if (!newFolders.contains(nameKey(name))) continue;
    if (LiveUpdate::attach(measurement, self, links, met)) result.changed = true;
  }
  LinkedNames::changed(links, *this);
  if (!leaving.empty()) LinkedNames::passOn(links, *this, leaving, {.refolded = this});
  return result;
}

}  // namespace DiskScanKit
