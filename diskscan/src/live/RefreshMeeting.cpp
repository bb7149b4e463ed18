// Gathering what a folder's refresh meets and settling it against the tree's ledger.
#include "live/RefreshMeeting.h"

#include <string_view>
#include <unordered_map>
#include <utility>

#include "live/LinkedNames.h"
#include "live/LiveUpdate.h"
#include "tree/NameKey.h"

namespace DiskScanKit::LiveUpdate {
namespace {

using Ptr = FileNode::Ptr;
using Wanted = LinkedNames::Wanted;

// Compares the children from `from` on with the listed entries from `from` on, by name
// key (names that differ only in normalisation are one name) and kind. Children are
// indexed once, by a view of their own names where those are their keys; a listed
// name that has a child keeps every child of its key and kind, and the first file of
// them takes the listed size.
void compareByName(const FileNode::Children& children, const FolderListing& listing, std::size_t from,
                   Meeting& comparison) {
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
Meeting compare(const FileNode::Children& children, const FolderListing& listing) {
  Meeting comparison;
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
std::vector<FileID> filesMet(const Meeting& comparison, const FolderListing& listing,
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
    measurement.links->eachEntry([&met](const FileID& id, const HardLinkLedger::Holder&) { met.push_back(id); });
  }
  return met;
}

}  // namespace

Meeting meet(const FileNode& folder, const FolderListing& listing,
             const std::map<std::string, FileNode::Measured>& arrived) {
  Meeting meeting = compare(folder.children(), listing);
  for (const std::size_t at : meeting.unmatched) {
    const FolderListing::Entry entry = listing.entry(at);
    if (entry.isFolder) meeting.newFolders.insert(nameKey(entry.name));
  }
  meeting.linked = filesMet(meeting, listing, arrived);
  return meeting;
}

std::unordered_set<FileID> settleMet(const Meeting& meeting, const FileNode& folder, const FolderListing& listing,
                                     const std::map<std::string, FileNode::Measured>& arrived, HardLinkLedger& links) {
  for (const FileID& id : meeting.linked) links.noteNames(id);
  LinkedNames::dropGone(links, meeting.linked);
  const auto untracked = [&links](const FileID& id) { return !links.isCounted(id); };
  std::unordered_map<FileID, Wanted> wanted;
  wanted.reserve(meeting.linked.size());
  const auto lookFor = [&](const FileID& id, std::int64_t bytes, Wanted::Size size) {
    const auto otherName = listing.otherNames.find(id);
    wanted.emplace(id, Wanted{bytes, size, otherName == listing.otherNames.end() ? nullptr : &otherName->second});
  };
  // A node that counts no file of several names now: a second name kept at 0 bytes, or
  // a name that a file counted elsewhere was renamed over.
  for (const Resize& resized : meeting.resized) {
    if (resized.id && untracked(*resized.id)) {
      lookFor(*resized.id, resized.bytes, Wanted::Size::big);
    }
  }
  for (const std::size_t at : meeting.unmatched) {
    const FolderListing::Entry entry = listing.entry(at);
    if (!entry.isFolder && entry.big.fileID && untracked(*entry.big.fileID)) {
      lookFor(*entry.big.fileID, entry.big.bytes, Wanted::Size::big);
    }
  }
  for (const auto& [id, bytes] : listing.small.linked) {
    if (untracked(id)) lookFor(id, bytes, Wanted::Size::small);
  }
  for (const auto& [name, measurement] : arrived) {
    if (meeting.newFolders.contains(nameKey(name))) LiveUpdate::untracked(measurement, links, wanted);
  }
  // The folder's small files are about to be counted again: none of its names without
  // a node shows a file counted.
  if (!wanted.empty()) LinkedNames::settleElsewhere(links, folder, wanted, {.refolded = &folder});
  return {meeting.linked.begin(), meeting.linked.end()};
}

}  // namespace DiskScanKit::LiveUpdate
