#include "live/LinkedNames.h"

#include <algorithm>
#include <bit>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <cerrno>

#include "live/LinkedNamesReading.h"
#include "live/SmallFilesDetail.h"
#include "tree/FoldedIDs.h"
#include "tree/NameKey.h"
#include "tree/ListedIDs.h"
#include "tree/TreeTotals.h"
#include "diskscan/DirectoryReader.h"
#include "diskscan/DownloadsDeclined.h"
#include "diskscan/ScanOptions.h"
#include "diskscan/StallWatch.h"
#include "platform/Thread.h"

namespace DiskScanKit::LinkedNames {
namespace {

using Ptr = FileNode::Ptr;
using Holder = HardLinkLedger::Holder;
// What folders list now, read during the update.
using Fresh = std::unordered_map<const FileNode*, ListedIDs::Folder>;

int workers() { return static_cast<int>(ScanOptions::defaultWorkerCount()); }

// The threads that walk a large tree beside the caller's.
constexpr std::string_view walkerName = "Kelvra.walk.";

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

bool isKept(const FileNode& node, const Scope& scope) {
  return scope.kept && std::any_of(scope.kept->begin(), scope.kept->end(),
                                   [&node](const Ptr& keep) { return keep && node.isInside(*keep); });
}

Ptr sharedOf(const FileNode& node) { return std::const_pointer_cast<FileNode>(node.shared_from_this()); }

// A folder of the tree on the walk of inScope, and whether `scope` rules it out (it is
// walked for its kept parts only).
struct Frame {
  const FileNode* folder;
  bool ruledOut;
};

Frame topFrame(const FileNode& top, const Scope& scope) { return {&top, &top == scope.replaced}; }

// One folder of inScope's walk: its subfolders go to `below`, in order, and the folder to
// `known` or `toRead`.
template <class Known, class Below>
void visit(const Frame& frame, const Scope& scope, const ListedIDs& listed, Known&& known,
           std::vector<FolderRead>& toRead, Below&& below) {
  // The children are read once, for the subfolders and for the mark a record is bound to.
  ListedIDs::Mark mark(frame.folder->children().size());
  for (const Ptr& child : frame.folder->children()) {
    mark.add(*child);
    if (!child->isDirectory()) continue;
    bool ruledOut = frame.ruledOut || child.get() == scope.replaced;
    if (ruledOut && scope.kept) {
      ruledOut = std::find(scope.kept->begin(), scope.kept->end(), child) == scope.kept->end();
    }
    below(Frame{child.get(), ruledOut});
  }
  if (frame.ruledOut) return;
  // Paths are made only for the folders read: most are known.
  const FileNode& folder = *frame.folder;
  if (&folder == scope.arrivingIn) {
    toRead.push_back({sharedOf(folder), folder.path(), mark.value(), scope.arriving});
  } else if (const std::optional<ListedIDs::Kept> kept = listed.find(folder, mark.value())) {
    known(folder, *kept);
  } else {
    toRead.push_back({sharedOf(folder), folder.path(), mark.value()});
  }
}

// The tree's folders in scope, from `start` down: those whose listing is known since they
// last changed (their small files counted again, or their children no longer the same),
// which go to `known` as they are met, and those to read now. The replaced subtree is
// walked for its kept parts, but not read; the folder taking a measurement in is always
// read anew, without the arriving name. The tree does not change during the walk: tens
// of thousands of folders are walked by address, and only those read are held.
template <class Known>
void inScope(const Frame& start, const Scope& scope, const ListedIDs& listed, Known&& known,
             std::vector<FolderRead>& toRead) {
  std::vector<Frame> stack{start};
  stack.reserve(256);
  while (!stack.empty()) {
    const Frame frame = stack.back();
    stack.pop_back();
    visit(frame, scope, listed, known, toRead, [&stack](const Frame& below) { stack.push_back(below); });
  }
}

// A tree with at least this many folders known is walked on several threads.
constexpr std::size_t walkedSideBySide = 4096;
// Below this depth a walk side by side takes each subtree whole, on one thread.
constexpr int firstLevels = 2;
// The walk waits on memory more than on a processor: more threads than this walked no
// faster, and each costs its start.
constexpr int mostWalkers = 4;

// Reads `reads` now and keeps what they list, but for a read that leaves a name out:
// the folders read and what each lists, by folder.
Fresh readNow(ListedIDs& listed, const std::vector<FolderRead>& reads) {
  Fresh fresh;
  std::vector<std::optional<ListedIDs::Folder>> read = readFolders(reads, workers());
  for (std::size_t at = 0; at < reads.size(); ++at) {
    if (!read[at]) continue;
    const FileNode& folder = *reads[at].folder;
    if (reads[at].leavingOut.empty()) listed.store(folder, *read[at]);
    fresh.emplace(&folder, std::move(*read[at]));
  }
  return fresh;
}

// Reads each of `folders` that `fresh` lacks, once, and adds it.
void readAlso(ListedIDs& listed, const std::vector<Ptr>& folders, Fresh& fresh) {
  std::vector<FolderRead> reads;
  std::unordered_set<const FileNode*> asked;
  for (const Ptr& folder : folders) {
    if (!folder || fresh.contains(folder.get()) || !asked.insert(folder.get()).second) continue;
    reads.push_back({folder, folder->path(), ListedIDs::childrenMark(*folder)});
  }
  Fresh read = readNow(listed, reads);
  fresh.merge(read);
}

// Whether `node` still stands for `id` in what its folder lists now.
bool namesNow(const ListedIDs::Folder& listed, const FileNode& node, const FileID& id) {
  return listed.device == id.device && std::any_of(listed.files.begin(), listed.files.end(), [&](const auto& file) {
           return file.inode == id.inode && file.node == &node;
         });
}

// Whether `listed` has a name of `id` without a node.
bool foldsNow(const ListedIDs::Folder& listed, const FileID& id) {
  return listed.device == id.device && std::find(listed.folded.begin(), listed.folded.end(), id.inode) != listed.folded.end();
}

// The sum of the mixed ids that `folder`'s small-file bytes would count if it counted
// exactly what `listed` has without a node: every file the ledger does not place in the
// tree, and those it places in this folder's small files.
std::uint64_t listedIDs(const HardLinkLedger& links, const FileNode& folder, const ListedIDs::Folder& listed) {
  std::vector<std::uint64_t> inodes = listed.folded;
  std::sort(inodes.begin(), inodes.end());
  inodes.erase(std::unique(inodes.begin(), inodes.end()), inodes.end());
  std::uint64_t sum = 0;
  for (const std::uint64_t inode : inodes) {
    const FileID id{listed.device, inode};
    if (!links.isCounted(id) || links.holds(id, folder)) sum += FoldedIDs::mixed(id);
  }
  return sum;
}

// The names `listed` has without a node that `folder`'s small-file bytes do not count:
// none where it lists exactly what it counts, or up to three that arrived since it was
// counted (a folder often gains several names before their updates come), where their
// ids make up the difference. Absent where nothing that simple does: a name left, or
// more arrived.
using Arrivals = std::optional<std::vector<std::uint64_t>>;
Arrivals arrivedSince(const HardLinkLedger& links, const FileNode& folder, const ListedIDs::Folder& listed) {
  const std::optional<std::uint64_t> counted = FoldedIDs::of(folder);
  if (!counted) return std::nullopt;
  const std::uint64_t extra = listedIDs(links, folder, listed) - *counted;
  if (extra == 0) return std::vector<std::uint64_t>{};
  // Arrivals are files the ledger does not place, by their mixed ids.
  std::unordered_map<std::uint64_t, std::uint64_t> candidates;
  for (const std::uint64_t inode : listed.folded) {
    const FileID id{listed.device, inode};
    if (!links.isCounted(id)) candidates.emplace(FoldedIDs::mixed(id), inode);
  }
  const auto one = [&](std::uint64_t sum, std::uint64_t besides) -> std::optional<std::uint64_t> {
    const auto found = candidates.find(sum);
    if (found == candidates.end() || found->second == besides) return std::nullopt;
    return found->second;
  };
  if (const auto single = one(extra, 0)) return std::vector<std::uint64_t>{*single};
  for (const auto& [first, inode] : candidates) {
    if (const auto second = one(extra - first, inode)) return std::vector<std::uint64_t>{inode, *second};
  }
  constexpr std::size_t mostForThree = 256;  // pairs tried for three arrivals
  if (candidates.size() > mostForThree) return std::nullopt;
  for (auto first = candidates.begin(); first != candidates.end(); ++first) {
    for (auto second = std::next(first); second != candidates.end(); ++second) {
      const auto third = one(extra - first->first - second->first, first->second);
      if (third && *third != second->second) return std::vector<std::uint64_t>{first->second, second->second, *third};
    }
  }
  return std::nullopt;
}

// Whether `folder`, which lists the file without a node now, counts it among its small
// files: what it lists is what it counts, but for names that arrived since (`arrived`,
// worked out once a folder), and the file's is not one of those.
bool countsFolded(const HardLinkLedger& links, const FileNode& folder, const ListedIDs::Folder& listed,
                  const FileID& id, const Wanted& wanted, const Scope& scope, std::optional<Arrivals>& arrived) {
  if (&folder == scope.refolded || folder.contentsUnknown()) return false;
  // A big file without a node is counted elsewhere, or arrived after the folder was counted.
  if (wanted.size == Wanted::Size::big) return false;
  if (wanted.size == Wanted::Size::unknown && folder.aggregatedFileBytes() < wanted.bytes) return false;
  if (!arrived) arrived = arrivedSince(links, folder, listed);
  return *arrived && std::find((*arrived)->begin(), (*arrived)->end(), id.inode) == (*arrived)->end();
}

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

// Whether what is known of a folder's listing (`kept`, in listing order) shows the files
// that `listing`, read now, shows: the same files under the same file nodes, and as many
// names without a node, of the same files. A folder whose disk did not change lists its
// entries in the same order, so the file nodes are matched in step; any other order is
// taken for a change.
bool showsAlike(const ListedIDs::Kept& kept, const FolderListing& listing) {
  if (!listing.small.detail) return false;
  const std::uint64_t device = kept.device();
  const std::span<const std::uint64_t> inodes = kept.inodes();
  std::vector<std::uint64_t> folded;  // the listing's inodes of several names, or without a node
  std::size_t file = 0;
  for (std::size_t at = 0; at < listing.entryCount(); ++at) {
    const FolderListing::Entry entry = listing.entry(at);
    if (entry.isFolder) continue;
    const std::optional<FileID> id = listing.fileOf(at);
    if (!id || id->device != device) return false;
    if (file < inodes.size() && kept.node(file)->name() == entry.name) {
      if (inodes[file++] != id->inode) return false;
    } else {
      folded.push_back(id->inode);
    }
  }
  if (file != inodes.size()) return false;
  if (kept.folded().size() != folded.size() + static_cast<std::size_t>(listing.small.count)) return false;
  for (const auto& [id, bytes] : listing.small.linked) {
    if (id.device != device) return false;
    folded.push_back(id.inode);
  }
  const auto distinctSum = [device](std::vector<std::uint64_t> some) {
    std::sort(some.begin(), some.end());
    some.erase(std::unique(some.begin(), some.end()), some.end());
    std::uint64_t sum = 0;
    for (const std::uint64_t inode : some) sum += FoldedIDs::mixed({device, inode});
    return sum;
  };
  const std::span<const std::uint64_t> keptFolded = kept.folded();
  return distinctSum({keptFolded.begin(), keptFolded.end()}) == listing.small.detail->singleIDs + distinctSum(folded);
}

// Whether the file node `node` of the tree carries its file's bytes, where the update in
// progress keeps it.
bool carries(const Ptr& node, const Scope& scope) {
  if (!node || node->isDirectory() || node->totalBytes() <= 0 || !node->reachesRoot()) return false;
  return !scope.replaced || !node->isInside(*scope.replaced) || isKept(*node, scope);
}


// The files a search looks for, by inode and device: found by a binary search, made
// without an allocation for each.
using Searched = std::vector<FileID>;

bool byInode(const FileID& a, const FileID& b) { return a.inode != b.inode ? a.inode < b.inode : a.device < b.device; }

void sortSearched(Searched& searched) {
  std::sort(searched.begin(), searched.end(), byInode);
  searched.erase(std::unique(searched.begin(), searched.end()), searched.end());
}

// The names of the files of `searched` (sortSearched) in the folders of the tree topped by
// `top` that `scope` leaves in, as those folders list them now: file nodes (only those
// that carry their file's bytes, unless `anyNode`) and names without a node. `fresh`
// gets every folder read now.
struct Names {
  std::vector<std::pair<FileID, Ptr>> files, folds;
};

Names namesIn(HardLinkLedger& links, const Ptr& top, const Scope& scope,
              const Searched& searched, bool anyNode, Fresh& fresh) {
  ListedIDs& listed = links.listed();
  listed.dropDead();
  listed.tidy(*top);

  // Most listed inodes are not looked for: a filter turns them away before the list is
  // searched. It has room for 64 bits a file looked for, so that about one inode in 64
  // passes it by chance, and mixes the inodes, which a volume hands out in runs.
  const int filterLog = std::clamp(static_cast<int>(std::bit_width(searched.size() * 64)), 16, 24);
  std::vector<std::uint64_t> filter(std::size_t{1} << (filterLog - 6));
  const auto bitOf = [filterLog](std::uint64_t inode) { return (inode * 0x9E3779B97F4A7C15ULL) >> (64 - filterLog); };
  for (const FileID& id : searched) filter[bitOf(id.inode) / 64] |= std::uint64_t{1} << (bitOf(id.inode) % 64);
  const auto lookedFor = [&](std::uint64_t device, std::uint64_t inode) -> const FileID* {
    if ((filter[bitOf(inode) / 64] >> (bitOf(inode) % 64) & 1) == 0) return nullptr;
    const auto found = std::lower_bound(searched.begin(), searched.end(), FileID{device, inode}, byInode);
    return found != searched.end() && found->inode == inode && found->device == device ? &*found : nullptr;
  };

  // Where what was learned earlier shows a name of a file looked for; the folders that
  // were not read just now are read again, since that name may have gone or stand for
  // another file by now. What a stretch of the walk finds, in the order it met it:
  struct Found {
    Names names;
    std::vector<Ptr> confirm;
    std::vector<FolderRead> toRead;
  };
  // The folder's children are those it was listed with: it holds the node.
  const auto file = [&](Found& found, const FileID* id, const FileNode& named) {
    if (!id) return;
    Ptr node = sharedOf(named);
    if (anyNode ? node->reachesRoot() : carries(node, scope)) {
      found.confirm.push_back(node->parent());
      found.names.files.emplace_back(*id, std::move(node));
    }
  };
  const auto folded = [&](Found& found, const FileNode& folder, std::uint64_t device,
                          std::span<const std::uint64_t> inodes) {
    for (const std::uint64_t inode : inodes) {
      if (const FileID* id = lookedFor(device, inode)) {
        Ptr node = sharedOf(folder);
        found.confirm.push_back(node);
        found.names.folds.emplace_back(*id, std::move(node));
      }
    }
  };
  // The folders known are looked through as the walk meets them, before any is read.
  const auto knownTo = [&](Found& found) {
    return [&, into = &found](const FileNode& folder, const ListedIDs::Kept& kept) {
      const std::uint64_t device = kept.device();
      const std::span<const std::uint64_t> inodes = kept.inodes();
      for (std::size_t index = 0; index < inodes.size(); ++index) {
        if (const FileID* id = lookedFor(device, inodes[index])) file(*into, id, *kept.node(index));
      }
      folded(*into, folder, device, kept.folded());
    };
  };

  // A large tree is walked on several threads, each taking subtrees below its first
  // levels whole: a walk of its tens of thousands of folders is a cache miss or more a
  // folder. What each stretch finds is put together in the order one walk meets it: a
  // folder, then its subfolders' subtrees, the last first.
  struct Stretch {
    Frame start;
    bool whole;  // the subtree from `start`, or `start` alone (found already)
    Found found;
  };
  std::vector<Stretch> stretches;
  const auto split = [&](const auto& self, const Frame& frame, int level) -> void {
    std::vector<Frame> below;
    stretches.push_back({frame, false, {}});
    Found& found = stretches.back().found;
    visit(frame, scope, listed, knownTo(found), found.toRead, [&below](const Frame& next) { below.push_back(next); });
    for (auto next = below.rbegin(); next != below.rend(); ++next) {
      if (level + 1 < firstLevels) {
        self(self, *next, level + 1);
      } else {
        stretches.push_back({*next, true, {}});
      }
    }
  };
  const std::size_t walkers =
      listed.folders() >= walkedSideBySide ? static_cast<std::size_t>(std::min(workers(), mostWalkers)) : 1;
  if (walkers > 1) {
    split(split, topFrame(*top, scope), 0);
  } else {
    stretches.push_back({topFrame(*top, scope), true, {}});
  }
  Platform::inParallel(walkerName, stretches.size(), 1, walkers, [&](std::size_t first, std::size_t end) {
    for (std::size_t at = first; at < end; ++at) {
      Stretch& stretch = stretches[at];
      if (stretch.whole) inScope(stretch.start, scope, listed, knownTo(stretch.found), stretch.found.toRead);
    }
  });
  Found all;
  const auto append = [](auto& to, auto& from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  };
  for (Stretch& stretch : stretches) {
    append(all.names.files, stretch.found.names.files);
    append(all.names.folds, stretch.found.names.folds);
    append(all.confirm, stretch.found.confirm);
    append(all.toRead, stretch.found.toRead);
  }
  stretches.clear();

  fresh = readNow(listed, all.toRead);
  for (const auto& [folder, read] : fresh) {
    for (const ListedIDs::File& listedFile : read.files) {
      file(all, lookedFor(read.device, listedFile.inode), *listedFile.node);
    }
    folded(all, *folder, read.device, read.folded);
  }
  readAlso(listed, all.confirm, fresh);
  return std::move(all.names);
}

// The top of the tree that `member` belongs to.
Ptr topOf(const FileNode& member) {
  Ptr top = std::const_pointer_cast<FileNode>(member.shared_from_this());
  for (Ptr up = top->parent(); up; up = up->parent()) top = up;
  return top;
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

// Names without a node of files whose count left, in one folder.
struct Folding {
  Ptr folder;
  const ListedIDs::Folder* listed = nullptr;  // what the folder lists now
  std::vector<FileID> ids;
};

// Gives the files of `foldings` not yet `passed` their counts: a folder whose bytes count
// a file already (a single name when it was counted) holds it before another takes the
// count up. Adds the files to `passed`, the folders that changed to `counting`; gives
// the foldings whose folders could not tell what they count.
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

// Leaves the files of `undecided` not yet `passed` to their folders' next updates.
void awaitUndecided(HardLinkLedger& links, const std::vector<Folding>& undecided,
                    const std::unordered_set<FileID>& passed) {
  for (const Folding& folding : undecided) {
    std::vector<FileID> ids;
    std::copy_if(folding.ids.begin(), folding.ids.end(), std::back_inserter(ids),
                 [&passed](const FileID& id) { return !passed.contains(id); });
    if (!ids.empty()) links.listed().await(folding.folder, ids);
  }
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

std::unordered_set<FileID> settleElsewhere(HardLinkLedger& links, const FileNode& member,
                                           const std::unordered_map<FileID, Wanted>& wanted, const Scope& scope) {
  std::unordered_set<FileID> settled;
  Searched searched;
  searched.reserve(wanted.size());
  for (const auto& [id, file] : wanted) {
    if (file.otherName) {
      if (std::optional<Holder> holder = links.holder({*file.otherName, false, file.bytes}, {.inside = scope.replaced})) {
        links.take(id, std::move(*holder));
        settled.insert(id);
        continue;
      }
    }
    searched.push_back(id);
  }
  if (searched.empty()) return settled;
  sortSearched(searched);
  const Ptr top = topOf(member);
  if (!top->reachesRoot()) return settled;

  Fresh fresh;
  auto [files, folds] = namesIn(links, top, scope, searched, false, fresh);

  // Holders by file, file nodes before folders; each judged before any is taken.
  std::unordered_map<FileID, std::vector<Holder>> shown;
  for (auto& [id, node] : files) {
    const Ptr parent = node->parent();
    const auto now = parent ? fresh.find(parent.get()) : fresh.end();
    if (now == fresh.end() || !namesNow(now->second, *node, id)) continue;
    const std::int64_t bytes = node->totalBytes();
    shown[id].push_back({std::move(node), false, bytes, false});
  }
  std::unordered_map<const FileNode*, std::optional<Arrivals>> arrived;
  for (auto& [id, folder] : folds) {
    const auto now = fresh.find(folder.get());
    if (now == fresh.end() || !foldsNow(now->second, id)) continue;
    std::vector<Holder>& holders = shown[id];
    const FileNode* at = folder.get();
    const bool again = std::any_of(holders.begin(), holders.end(),
                                   [at](const Holder& holder) { return holder.small && holder.node.lock().get() == at; });
    if (!again && countsFolded(links, *folder, now->second, id, wanted.at(id), scope, arrived[at])) {
      holders.push_back({std::move(folder), true, wanted.at(id).bytes, false});
    }
  }
  for (auto& [id, holders] : shown) {
    if (holders.empty()) continue;
    for (Holder& holder : holders) links.take(id, std::move(holder));
    settled.insert(id);
  }
  return settled;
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

void changed(HardLinkLedger& links, const FileNode& folder) { links.listed().forget(folder); }

void refreshed(HardLinkLedger& links, const FileNode& folder, const FolderListing& listing) {
  ListedIDs& listed = links.listed();
  const std::optional<ListedIDs::Kept> kept = listed.find(folder);
  if (kept && showsAlike(*kept, listing)) return;
  listed.forget(folder);
}

void left(HardLinkLedger& links, const FileNode& subtree) {
  if (subtree.isDirectory()) links.listed().forgetAll(subtree);
}

void taken(HardLinkLedger& links, HardLinkLedger& measured, const FileNode& subtree) {
  if (&links == &measured || !subtree.isDirectory()) return;
  ListedIDs& listed = links.listed();
  listed.takeFrom(measured.listed(), subtree);
  // The top is looked for only when there is something to tidy: thousands of folders
  // may be taken in one after another.
  if (listed.untidy()) listed.tidy(*topOf(subtree));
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
  std::vector<FileID> awaited = links.listed().awaited(*folder);
  std::erase_if(awaited, [&links](const FileID& id) { return links.isCounted(id); });

  // Files whose count left while this folder could not tell whether it counts them.
  std::erase_if(awaited, [&listed](const FileID& id) { return !foldsNow(listed, id); });
  if (!awaited.empty()) {
    std::unordered_set<FileID> passed;
    std::vector<const FileNode*> counting;
    // Still undecided while other arrivals wait: they stay awaited for the next.
    awaitUndecided(links, placeFolded(links, {{folder, &listed, std::move(awaited)}}, passed, counting), passed);
  }

  // Files it counts among its small files that took a count elsewhere meanwhile.
  std::vector<std::uint64_t> inodes = listed.folded;
  std::sort(inodes.begin(), inodes.end());
  inodes.erase(std::unique(inodes.begin(), inodes.end()), inodes.end());
  std::uint64_t all = 0;
  for (const std::uint64_t inode : inodes) all += FoldedIDs::mixed({listed.device, inode});
  // Only a folder that counts exactly what it lists without a node tells which it counts.
  const std::optional<std::uint64_t> now = FoldedIDs::of(*folder);
  if (!now || all != *now) return false;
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
  if (bytes == 0) return false;
  TreeAccess::shared().edit([&] {
    TreeTotals::setSmallFiles(*folder, std::max<std::int64_t>(0, folder->aggregatedFileBytes() - bytes),
                              folder->aggregatedFileCount());
    FoldedIDs::set(*folder, ids);
  });
  return false;
}

}  // namespace DiskScanKit::LinkedNames
