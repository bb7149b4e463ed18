// The hand-over of a count that leaves (LinkedNames.h): the holders whose names no longer
// stand for their files leave the ledger, and the files whose counting name left take
// their count up under another name that the tree holds and that stands on disk now.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "live/LinkedNames.h"
#include "live/LinkedNamesSteps.h"
#include "tree/FoldedIDs.h"
#include "tree/ListedIDs.h"
#include "tree/NameKey.h"
#include "tree/TreeTotals.h"
#include "diskscan/DirectoryReader.h"
#include "diskscan/DownloadsDeclined.h"
#include "diskscan/StallWatch.h"
#include "diskscan/TreeAccess.h"

namespace DiskScanKit::LinkedNames {
namespace {

using Ptr = FileNode::Ptr;
using Holder = HardLinkLedger::Holder;

// A single folder's read for one entry: the folder's own deadline, and a small buffer.
constexpr double secondsToRead = 30;
constexpr std::int64_t entryBufferSize = 65536;

// Whether the folder still stands on disk where the tree has it: false only when it is
// missing while the top of its tree stands (it was removed or moved out). Bounded reads:
// one that does not answer in time tells nothing, and the folder counts as standing.
bool exists(const FileNode& folder, const FileNode& top) {
  const std::string path = folder.path(), topPath = top.path();
  const std::optional<bool> missing = StallWatch::bounded(secondsToRead, path, [path, topPath] {
    struct stat status;
    if (::lstat(path.c_str(), &status) == 0) return !S_ISDIR(status.st_mode);
    if (errno != ENOENT && errno != ENOTDIR) return false;
    return ::stat(topPath.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
  });
  return !missing.value_or(false);
}

// The bytes and name of the entry of the folder at `path` that is the file `id`, as the
// folder lists it now; absent when it lists none or cannot be read in time.
std::optional<std::pair<std::int64_t, std::string>> entryOf(const std::string& path, const FileID& id) {
  using Found = std::optional<std::pair<std::int64_t, std::string>>;
  const std::optional<Found> read = StallWatch::bounded(secondsToRead, path, [path, id]() -> Found {
    return DownloadsDeclined::around([&]() -> Found {
      std::optional<DirectoryReader> reader;
      try {
        reader.emplace(path, entryBufferSize, true);
      } catch (const DirectoryReaderError&) {
        return std::nullopt;
      }
      Found found;
      for (;;) {
        const long count = reader->read([&](const DirectoryReader::Entry& entry) {
          if (found || entry.error != 0 || entry.objectType == Platform::BulkDirectory::folderType) return;
          if (entry.fileID == id.inode && entry.device == id.device) {
            found.emplace(entry.allocatedSize, std::string(entry.name));
          }
        });
        if (count <= 0 || found) return count < 0 ? std::nullopt : found;
      }
    });
  });
  return read ? *read : std::nullopt;
}

// Which of `ids` (files the ledger does not track, that `folder` lists without a node)
// the folder's small-file bytes count already, as a mask: those whose mixed ids, with
// those of every other file it counts, give its mark. Absent where no choice does (the
// folder changed on disk since it was counted; its own update counts them) or there
// are too many to try.
std::optional<std::uint32_t> countedAmong(const HardLinkLedger& links, const FileNode& folder,
                                          const ListedIDs::Folder& listed, const std::vector<FileID>& ids) {
  constexpr std::size_t mostTried = 10;
  const std::optional<std::uint64_t> counted = FoldedIDs::of(folder);
  if (!counted || ids.size() > mostTried) return std::nullopt;
  std::uint64_t others = listedIDs(links, folder, listed);  // counts every untracked file
  for (const FileID& id : ids) others -= FoldedIDs::mixed(id);
  for (std::uint32_t subset = 0; subset < (1u << ids.size()); ++subset) {
    std::uint64_t sum = others;
    for (std::size_t at = 0; at < ids.size(); ++at) {
      if (subset & (1u << at)) sum += FoldedIDs::mixed(ids[at]);
    }
    if (sum == *counted) return subset;
  }
  return std::nullopt;
}

// Gives the count of `id` to its name without a node in `folder`. Where the folder's
// small-file bytes count it `already` (it had a single name when the folder was
// counted), the folder becomes its holder as it is. Otherwise a file big for the tree's
// threshold gets the node a scan would give it (the name counted as a file without
// bytes until now), any other joins the folder's small-file bytes. A name not counted
// yet is taken for one the folder counts as a file without bytes only where it
// `countsEveryName` it lists without a node: one that arrived since has no count, and
// its own update counts it. False when the folder no longer lists the file, or lists a
// name of it that may have arrived since.
bool countFolded(HardLinkLedger& links, const Ptr& folder, const FileID& id, bool already, bool countsEveryName) {
  std::optional<std::pair<std::int64_t, std::string>> entry = entryOf(folder->path(), id);
  if (!entry) return false;
  const std::int64_t bytes = entry->first;
  const std::string& name = entry->second;
  if (already) {
    links.take(id, {folder, true, bytes, false});
    return true;
  }
  const std::optional<std::int64_t> threshold = links.nodeThreshold();
  // A name the folder does not count may be one that arrived since: its update counts it.
  if (!countsEveryName) return false;
  if (threshold && *threshold >= 0 && bytes >= *threshold) {
    const auto file = std::make_shared<FileNode>(name, false);
    file->setTotalBytes(bytes);
    const bool hung = TreeAccess::shared().edit([&] {
      const FileNode::Children& children = folder->children();
      const bool taken = std::any_of(children.begin(), children.end(),
                                     [&name](const Ptr& child) { return FileNode::namesEqual(child->name(), name); });
      if (taken) return false;
      TreeTotals::hang(file, folder);
      folder->setAggregatedFileCount(std::max<std::int64_t>(0, folder->aggregatedFileCount() - 1));
      return true;
    });
    if (hung) {
      links.take(id, {file, false, bytes, false});
      return true;
    }
  }
  TreeAccess::shared().edit([&] {
    TreeTotals::setSmallFiles(*folder, folder->aggregatedFileBytes() + bytes, folder->aggregatedFileCount());
    if (const std::optional<std::uint64_t> counted = FoldedIDs::of(*folder)) {
      FoldedIDs::set(*folder, *counted + FoldedIDs::mixed(id));
    }
  });
  links.take(id, {folder, true, bytes, false});
  return true;
}

// Whether `folder` counts as many files as `listed` has: no name arrived that its update
// has still to take in.
bool countsEveryName(const FileNode& folder, const ListedIDs::Folder& listed) {
  const FileNode::Children& children = folder.children();
  const auto nodes = std::count_if(children.begin(), children.end(), [](const Ptr& child) { return !child->isDirectory(); });
  return static_cast<std::int64_t>(listed.folded.size() + listed.files.size()) == folder.aggregatedFileCount() + nodes;
}

// Gives the count of `id` to its file node `node`, with the bytes its folder lists now.
bool countNode(HardLinkLedger& links, const Ptr& node, const FileID& id) {
  const Ptr folder = node->parent();
  const std::optional<std::pair<std::int64_t, std::string>> entry = folder ? entryOf(folder->path(), id) : std::nullopt;
  if (!entry) return false;
  const std::int64_t bytes = entry->first;
  TreeAccess::shared().edit([&] { node->addBytesUpTheChain(bytes - node->totalBytes()); });
  links.take(id, {node, false, bytes, false});
  return true;
}

}  // namespace

std::vector<Folding> placeFolded(HardLinkLedger& links, const std::vector<Folding>& foldings,
                                 std::unordered_set<FileID>& passed, std::vector<const FileNode*>& counting) {
  struct Decided {
    const Folding* folding;
    std::uint32_t counted;
    bool countsEveryName;  // its count is that of the names it lists without a node
  };
  std::vector<Decided> decided;
  std::vector<Folding> undecided;
  for (const Folding& folding : foldings) {
    const std::optional<std::uint32_t> counted = countedAmong(links, *folding.folder, *folding.listed, folding.ids);
    if (!counted) {
      undecided.push_back(folding);
      continue;
    }
    decided.push_back({&folding, *counted, countsEveryName(*folding.folder, *folding.listed)});
  }
  for (const bool already : {true, false}) {
    for (const Decided& at : decided) {
      for (std::size_t index = 0; index < at.folding->ids.size(); ++index) {
        const FileID& id = at.folding->ids[index];
        if (passed.contains(id) || ((at.counted >> index) & 1u) != already) continue;
        if (countFolded(links, at.folding->folder, id, already, at.countsEveryName)) {
          passed.insert(id);
          counting.push_back(at.folding->folder.get());
        }
      }
    }
  }
  // A folder that lists names it does not count yet (arrivals its update has still to
  // take in) cannot tell whether a name without bytes is one of them: it decides later.
  for (const Decided& at : decided) {
    if (!at.countsEveryName) undecided.push_back(*at.folding);
  }
  return undecided;
}

void awaitUndecided(HardLinkLedger& links, const std::vector<Folding>& undecided,
                    const std::unordered_set<FileID>& passed) {
  for (const Folding& folding : undecided) {
    std::vector<FileID> ids;
    std::copy_if(folding.ids.begin(), folding.ids.end(), std::back_inserter(ids),
                 [&passed](const FileID& id) { return !passed.contains(id); });
    if (!ids.empty()) links.listed().await(folding.folder, ids);
  }
}

std::vector<HardLinkLedger::Entry> dropGone(HardLinkLedger& links, const std::vector<FileID>& ids) {
  std::vector<HardLinkLedger::Entry> dropped;
  std::vector<std::pair<FileID, Holder>> holders;
  std::vector<Ptr> folders;
  for (const FileID& id : ids) {
    for (Holder& holder : links.counting(id)) {
      const Ptr node = holder.node.lock();
      if (!node || holder.folder) continue;  // a folder's own hard links are not followed
      folders.push_back(holder.small ? node : node->parent());
      holders.emplace_back(id, std::move(holder));
    }
  }
  if (holders.empty()) return dropped;
  Fresh fresh;
  readAlso(links.listed(), folders, fresh);
  for (const auto& [id, holder] : holders) {
    const Ptr node = holder.node.lock();
    const Ptr folder = holder.small ? node : node->parent();
    const auto now = folder ? fresh.find(folder.get()) : fresh.end();
    // A folder that cannot be read now tells nothing, unless it no longer exists: then
    // it is no holder. Its own update takes it out of the tree.
    const bool stands = now == fresh.end()
                            ? !folder || exists(*folder, *topOf(*folder))
                            : holder.small ? foldsNow(now->second, id) : namesNow(now->second, *node, id);
    if (stands) continue;
    links.drop(id, *node, holder.small);
    dropped.push_back({id, holder});
  }
  return dropped;
}

std::vector<HardLinkLedger::Entry> dropRenamedOver(HardLinkLedger& links, const FileNode& folder,
                                                   const FolderListing& listing) {
  if (links.count() == 0) return {};
  std::vector<std::pair<Ptr, FileID>> held;
  TreeAccess::shared().walk([&] {
    for (const Ptr& child : folder.children()) {
      if (child->isDirectory()) continue;
      for (const FileID& id : links.heldBy(*child)) held.emplace_back(child, id);
    }
  });
  if (held.empty()) return {};
  std::unordered_map<std::string, std::optional<FileID>> listed;  // by name key
  for (std::size_t at = 0; at < listing.entryCount(); ++at) {
    if (const FolderListing::Entry entry = listing.entry(at); !entry.isFolder) {
      listed.emplace(nameKey(entry.name), listing.fileOf(at));
    }
  }
  std::vector<HardLinkLedger::Entry> dropped;
  std::vector<FileID> doubtful;
  for (const auto& [node, id] : held) {
    const auto found = listed.find(nameKey(node->name()));
    if (found == listed.end() || found->second == id) continue;
    if (!found->second) {
      doubtful.push_back(id);
      continue;
    }
    // Dropped whether it carries the bytes now or not: a node without bytes that takes
    // up those of the file it names must not count the old one again.
    links.drop(id, *node, false);
    dropped.push_back({id, {node, false, node->totalBytes(), false}});
  }
  if (!doubtful.empty()) {
    std::vector<HardLinkLedger::Entry> gone = dropGone(links, doubtful);
    dropped.insert(dropped.end(), gone.begin(), gone.end());
  }
  return dropped;
}

void passOn(HardLinkLedger& links, const FileNode& member, const std::vector<HardLinkLedger::Entry>& leaving,
            const Scope& scope) {
  Searched searched;
  std::unordered_set<FileID> asked;
  for (const HardLinkLedger::Entry& entry : leaving) {
    if (entry.holder.folder || !links.mayHaveNames(entry.fileID) || links.isCounted(entry.fileID) ||
        !asked.insert(entry.fileID).second) {
      continue;
    }
    searched.push_back(entry.fileID);
  }
  if (searched.empty()) return;
  sortSearched(searched);
  const Ptr top = topOf(member);
  if (!top->reachesRoot()) return;
  Fresh fresh;
  const Names names = namesIn(links, top, scope, searched, true, fresh);
  // A file node takes the count before a name without one, as a scan's would.
  std::unordered_set<FileID> passed;
  for (const auto& [id, node] : names.files) {
    const Ptr parent = node->parent();
    if (passed.contains(id) || parent.get() == scope.refolded) continue;
    const auto now = parent ? fresh.find(parent.get()) : fresh.end();
    if (now == fresh.end() || !namesNow(now->second, *node, id)) continue;
    if (countNode(links, node, id)) passed.insert(id);
  }
  std::vector<Folding> foldings;
  std::unordered_map<const FileNode*, std::size_t> byFolder;
  for (const auto& [id, folder] : names.folds) {
    if (passed.contains(id) || folder.get() == scope.refolded || folder->contentsUnknown()) continue;
    const auto now = fresh.find(folder.get());
    if (now == fresh.end() || !foldsNow(now->second, id)) continue;
    const auto [at, added] = byFolder.try_emplace(folder.get(), foldings.size());
    if (added) foldings.push_back({folder, &now->second, {}});
    std::vector<FileID>& ids = foldings[at->second].ids;
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  std::vector<const FileNode*> counting;
  awaitUndecided(links, placeFolded(links, foldings, passed, counting), passed);
  for (const FileNode* folder : counting) links.listed().forget(*folder);
}

}  // namespace DiskScanKit::LinkedNames
