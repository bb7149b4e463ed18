// Refreshing one folder of a live tree from a fresh listing of it.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "live/LinkedNames.h"
#include "tree/NameKey.h"
#include "diskscan/FileNode.h"
#include "diskscan/FolderListing.h"
#include "diskscan/HardLinkLedger.h"

namespace DiskScanKit {
namespace {

using Ptr = FileNode::Ptr;

// How a folder's children stand to its fresh listing.
struct Comparison {
  FileNode::Children gone;                            // children the listing no longer has
  std::vector<std::pair<Ptr, std::int64_t>> resized;  // file children with their new sizes
  std::vector<std::size_t> unmatched;                 // listed entries without a child, by position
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
        comparison.resized.emplace_back(node, entry.big.bytes);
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
      comparison.resized.emplace_back(children[at], entry.big.bytes);
    }
  }
  if (at < children.size() || at < listing.entryCount()) compareByName(children, listing, at, comparison);
  return comparison;
}

}  // namespace

FileNode::Refreshed FileNode::refresh(const FolderListing& listing, const std::map<std::string, Measured>& arrived,
                                      HardLinkLedger& links) {
  Refreshed result;
  const Ptr self = shared_from_this();
  const std::optional<Comparison> comparison = TreeAccess::shared().walk([&]() -> std::optional<Comparison> {
    if (!isDirectory() || contentsUnknown()) return std::nullopt;
    return compare(children(), listing);
  });
  if (!comparison) return result;

  // Gone: what the listing no longer has, a file that became small among it.
  for (const Ptr& child : comparison->gone) {
    if (child->detachFromTree()) result.changed = true;
  }
  for (const auto& resize : comparison->resized) {
    const Ptr& file = resize.first;
    const std::int64_t bytes = resize.second;
    TreeAccess::shared().edit([&] { file->addBytesUpTheChain(bytes - file->totalBytes()); });
    result.changed = true;
  }

  // New big files: counted elsewhere, or given nodes; new folders wait for their arrival.
  std::int64_t countedElsewhere = 0;
  std::unordered_set<std::string> newFolders;
  const auto isCountedElsewhere = [&](const FileID& id) {
    if (!links.isCounted(id, nullptr, this, {})) return false;
    for (Ptr& folder : links.smallHolders(id, this)) result.countAgain.push_back(std::move(folder));
    return true;
  };
  const auto add = [&](const FolderListing::Entry& entry) {
    const auto file = std::make_shared<FileNode>(entry.name, false);
    file->setTotalBytes(entry.big.bytes);
    if (!attach(file, self)) return;
    if (entry.big.fileID) links.take(*entry.big.fileID, HardLinkLedger::Holder{file, false, entry.big.bytes, false});
    result.changed = true;
  };
  // Names of files the ledger does not track, settled together once the tree is searched.
  std::vector<FolderListing::Entry> untracked;
  std::unordered_map<FileID, LinkedNames::Wanted> wanted;
  for (const std::size_t at : comparison->unmatched) {
    const FolderListing::Entry entry = listing.entry(at);
    const std::optional<FileID>& id = entry.big.fileID;
    if (entry.isFolder) {
      newFolders.insert(nameKey(entry.name));
    } else if (id && isCountedElsewhere(*id)) {
      ++countedElsewhere;
    } else if (id && !links.tracks(*id)) {
      const auto otherName = listing.otherNames.find(*id);
      wanted.emplace(*id, LinkedNames::Wanted{entry.big.bytes, LinkedNames::Wanted::Size::big,
                                              otherName == listing.otherNames.end() ? nullptr : &otherName->second});
      untracked.push_back(entry);
    } else {
      add(entry);
    }
  }
  // This folder's small files are about to be counted again: none of its names without
  // a node shows a file counted.
  const std::unordered_set<FileID> elsewhere = LinkedNames::settleElsewhere(links, *this, wanted, {.refolded = this});
  for (const FolderListing::Entry& entry : untracked) {
    // A second name of one file in this listing finds the first one's new node.
    if (elsewhere.contains(*entry.big.fileID) || isCountedElsewhere(*entry.big.fileID)) {
      ++countedElsewhere;
    } else {
      add(entry);
    }
  }

  SmallFiles small = listing.small;
  small.count += countedElsewhere;
  if (recount(self, small, links)) result.changed = true;

  for (const auto& [name, measurement] : arrived) {
    if (!newFolders.contains(nameKey(name))) continue;
    if (attach(measurement, self, links)) result.changed = true;
  }
  return result;
}

}  // namespace DiskScanKit
