// The search for other names of hard-linked files (LinkedNames.h): a walk of the tree's
// folders that looks through what is known of each one's listing and reads the others on
// disk, and the upkeep of what is known.
#include <algorithm>
#include <bit>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "live/LinkedNames.h"
#include "live/LinkedNamesReading.h"
#include "live/LinkedNamesSteps.h"
#include "live/SmallFilesDetail.h"
#include "tree/FoldedIDs.h"
#include "tree/ListedIDs.h"
#include "diskscan/ScanOptions.h"
#include "platform/Thread.h"

namespace DiskScanKit::LinkedNames {
namespace {

using Ptr = FileNode::Ptr;
using Holder = HardLinkLedger::Holder;

int workers() { return static_cast<int>(ScanOptions::defaultWorkerCount()); }

// The threads that walk a large tree beside the caller's.
constexpr std::string_view walkerName = "Kelvra.walk.";

bool isKept(const FileNode& node, const Scope& scope) {
  return scope.kept && std::any_of(scope.kept->begin(), scope.kept->end(),
                                   [&node](const Ptr& keep) { return keep && node.isInside(*keep); });
}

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

bool byInode(const FileID& a, const FileID& b) { return a.inode != b.inode ? a.inode < b.inode : a.device < b.device; }

// The files of a search, as a test that turns most listed inodes away before the sorted
// list is searched: a filter with room for 64 bits a file looked for, so that about one
// inode in 64 passes it by chance, which mixes the inodes (a volume hands them out in runs).
class LookedFor {
 public:
  explicit LookedFor(const Searched& searched)
      : searched_(searched),
        log_(std::clamp(static_cast<int>(std::bit_width(searched.size() * 64)), 16, 24)),
        bits_(std::size_t{1} << (log_ - 6)) {
    for (const FileID& id : searched) bits_[bitOf(id.inode) / 64] |= std::uint64_t{1} << (bitOf(id.inode) % 64);
  }

  // The file looked for that is `inode` on `device`, or null.
  const FileID* operator()(std::uint64_t device, std::uint64_t inode) const {
    if ((bits_[bitOf(inode) / 64] >> (bitOf(inode) % 64) & 1) == 0) return nullptr;
    const auto found = std::lower_bound(searched_.begin(), searched_.end(), FileID{device, inode}, byInode);
    return found != searched_.end() && found->inode == inode && found->device == device ? &*found : nullptr;
  }

 private:
  std::uint64_t bitOf(std::uint64_t inode) const { return (inode * 0x9E3779B97F4A7C15ULL) >> (64 - log_); }

  const Searched& searched_;
  int log_;
  std::vector<std::uint64_t> bits_;
};

// What a stretch of the walk finds, in the order it met it: the names, the folders to
// read again to confirm them (a name may have gone, or stand for another file, since what
// was learned earlier), and the folders to read now.
struct Found {
  Names names;
  std::vector<Ptr> confirm;
  std::vector<FolderRead> toRead;

  void append(Found& more) {
    const auto moved = [](auto& to, auto& from) {
      to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
    };
    moved(names.files, more.names.files);
    moved(names.folds, more.names.folds);
    moved(confirm, more.confirm);
    moved(toRead, more.toRead);
  }
};

// Notes the names of the files looked for that a folder shows: its file nodes (those that
// carry their file's bytes where the update keeps them, or any that reach the root), and
// its names without a node.
class Finder {
 public:
  Finder(const LookedFor& lookedFor, const Scope& scope, bool anyNode)
      : lookedFor_(lookedFor), scope_(scope), anyNode_(anyNode) {}

  // A folder whose listing is known since it last changed; its children are those it was
  // listed with, so it holds the nodes.
  void known(Found& found, const FileNode& folder, const ListedIDs::Kept& kept) const {
    const std::uint64_t device = kept.device();
    const std::span<const std::uint64_t> inodes = kept.inodes();
    for (std::size_t index = 0; index < inodes.size(); ++index) {
      // The node is looked up only for a file looked for: it costs a cache miss or two.
      if (const FileID* id = lookedFor_(device, inodes[index])) file(found, *id, *kept.node(index));
    }
    folded(found, folder, device, kept.folded());
  }

  // A folder read now.
  void read(Found& found, const FileNode& folder, const ListedIDs::Folder& listed) const {
    for (const ListedIDs::File& listedFile : listed.files) {
      if (const FileID* id = lookedFor_(listed.device, listedFile.inode)) file(found, *id, *listedFile.node);
    }
    folded(found, folder, listed.device, listed.folded);
  }

 private:
  void file(Found& found, const FileID& id, const FileNode& named) const {
    Ptr node = sharedOf(named);
    if (anyNode_ ? node->reachesRoot() : carries(node, scope_)) {
      found.confirm.push_back(node->parent());
      found.names.files.emplace_back(id, std::move(node));
    }
  }

  void folded(Found& found, const FileNode& folder, std::uint64_t device, std::span<const std::uint64_t> inodes) const {
    for (const std::uint64_t inode : inodes) {
      if (const FileID* id = lookedFor_(device, inode)) {
        Ptr node = sharedOf(folder);
        found.confirm.push_back(node);
        found.names.folds.emplace_back(*id, std::move(node));
      }
    }
  }

  const LookedFor& lookedFor_;
  const Scope& scope_;
  bool anyNode_;
};

// Walks the folders of the tree topped by `top` that `scope` leaves in: each folder known
// since it last changed is looked through as the walk meets it, and the others go to be
// read. A large tree is walked on several threads, each taking subtrees below its first
// levels whole: a walk of its tens of thousands of folders is a cache miss or more a
// folder. What each stretch finds is put together in the order one walk meets it: a
// folder, then its subfolders' subtrees, the last first.
Found walk(const ListedIDs& listed, const FileNode& top, const Scope& scope, const Finder& finder) {
  struct Stretch {
    Frame start;
    bool whole;  // the subtree from `start`, or `start` alone (walked already)
    Found found;
  };
  const auto knownTo = [&finder](Found& found) {
    return [&finder, &found](const FileNode& folder, const ListedIDs::Kept& kept) { finder.known(found, folder, kept); };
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
    split(split, topFrame(top, scope), 0);
  } else {
    stretches.push_back({topFrame(top, scope), true, {}});
  }
  Platform::inParallel(walkerName, stretches.size(), 1, walkers, [&](std::size_t first, std::size_t end) {
    for (std::size_t at = first; at < end; ++at) {
      Stretch& stretch = stretches[at];
      if (stretch.whole) inScope(stretch.start, scope, listed, knownTo(stretch.found), stretch.found.toRead);
    }
  });
  Found all;
  for (Stretch& stretch : stretches) all.append(stretch.found);
  return all;
}

}  // namespace

Ptr sharedOf(const FileNode& node) { return std::const_pointer_cast<FileNode>(node.shared_from_this()); }

Ptr topOf(const FileNode& member) {
  Ptr top = sharedOf(member);
  for (Ptr up = top->parent(); up; up = up->parent()) top = up;
  return top;
}

void readAlso(ListedIDs& listed, const std::vector<FileNode::Ptr>& folders, Fresh& fresh) {
  std::vector<FolderRead> reads;
  std::unordered_set<const FileNode*> asked;
  for (const FileNode::Ptr& folder : folders) {
    if (!folder || fresh.contains(folder.get()) || !asked.insert(folder.get()).second) continue;
    reads.push_back({folder, folder->path(), ListedIDs::childrenMark(*folder)});
  }
  Fresh read = readNow(listed, reads);
  fresh.merge(read);
}

bool namesNow(const ListedIDs::Folder& listed, const FileNode& node, const FileID& id) {
  return listed.device == id.device && std::any_of(listed.files.begin(), listed.files.end(), [&](const auto& file) {
           return file.inode == id.inode && file.node == &node;
         });
}

bool foldsNow(const ListedIDs::Folder& listed, const FileID& id) {
  return listed.device == id.device && std::find(listed.folded.begin(), listed.folded.end(), id.inode) != listed.folded.end();
}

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

void sortSearched(Searched& searched) {
  std::sort(searched.begin(), searched.end(), byInode);
  searched.erase(std::unique(searched.begin(), searched.end()), searched.end());
}

Names namesIn(HardLinkLedger& links, const Ptr& top, const Scope& scope, const Searched& searched, bool anyNode,
              Fresh& fresh) {
  ListedIDs& listed = links.listed();
  listed.dropDead();
  listed.tidy(*top);
  const LookedFor lookedFor(searched);
  const Finder finder(lookedFor, scope, anyNode);
  // What is known of the folders, looked through as the walk meets them; the others are
  // read now and looked through in turn.
  Found found = walk(listed, *top, scope, finder);
  fresh = readNow(listed, found.toRead);
  for (const auto& [folder, read] : fresh) finder.read(found, *folder, read);
  // Where a name was found, its folder is read now (once), to confirm it.
  readAlso(listed, found.confirm, fresh);
  return std::move(found.names);
}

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

}  // namespace DiskScanKit::LinkedNames
