#include "live/LinkedNames.h"

#include <algorithm>
#include <bitset>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "live/LinkedNamesReading.h"
#include "tree/FoldedIDs.h"
#include "tree/ListedIDs.h"
#include "diskscan/ScanOptions.h"

namespace DiskScanKit::LinkedNames {
namespace {

using Ptr = FileNode::Ptr;
using Holder = HardLinkLedger::Holder;
using Fresh = std::unordered_map<const FileNode*, const ListedIDs::Folder*>;

int workers() { return static_cast<int>(ScanOptions::defaultWorkerCount()); }

// A folder whose listing the search consults.
struct Consulted {
  Ptr folder;
  const ListedIDs::Folder* listed = nullptr;
};

bool isKept(const FileNode& node, const Scope& scope) {
  return scope.kept && std::any_of(scope.kept->begin(), scope.kept->end(),
                                   [&node](const Ptr& keep) { return keep && node.isInside(*keep); });
}

// The tree's folders in scope: those a search has read since they last changed (their
// small files counted again, or their children no longer the same), and those to read
// now. The replaced subtree is walked for its kept parts, but not read; the folder
// taking a measurement in is always read anew, without the arriving name.
void inScope(const Ptr& top, const Scope& scope, const ListedIDs& listed, std::vector<Consulted>& known,
             std::vector<FolderRead>& toRead) {
  struct Frame {
    Ptr folder;
    std::string path;
    bool ruledOut;
  };
  std::vector<Frame> stack{{top, top->path(), top.get() == scope.replaced}};
  while (!stack.empty()) {
    Frame frame = std::move(stack.back());
    stack.pop_back();
    for (const Ptr& child : frame.folder->children()) {
      if (!child->isDirectory()) continue;
      bool ruledOut = frame.ruledOut || child.get() == scope.replaced;
      if (ruledOut && scope.kept) {
        ruledOut = std::find(scope.kept->begin(), scope.kept->end(), child) == scope.kept->end();
      }
      std::string path = frame.path == "/" ? frame.path : frame.path + "/";
      path += child->name();
      stack.push_back({child, std::move(path), ruledOut});
    }
    if (frame.ruledOut) continue;
    const std::uint64_t children = ListedIDs::childrenMark(*frame.folder);
    const ListedIDs::Folder* learned = listed.find(*frame.folder);
    if (frame.folder.get() == scope.arrivingIn) {
      toRead.push_back({std::move(frame.folder), std::move(frame.path), children, scope.arriving});
    } else if (learned && learned->children == children) {
      known.push_back({std::move(frame.folder), learned});
    } else {
      toRead.push_back({std::move(frame.folder), std::move(frame.path), children});
    }
  }
}

// Reads `reads` now and keeps what they list, but for a read that leaves a name out
// (it goes to `partial` instead): the folders read and what each lists, by folder.
Fresh readNow(ListedIDs& listed, const std::vector<FolderRead>& reads, std::optional<ListedIDs::Folder>& partial) {
  Fresh fresh;
  std::vector<std::optional<ListedIDs::Folder>> read = readFolders(reads, workers());
  for (std::size_t at = 0; at < reads.size(); ++at) {
    if (!read[at]) continue;
    const FileNode& folder = *reads[at].folder;
    if (!reads[at].leavingOut.empty()) {
      partial = std::move(read[at]);
      fresh[&folder] = &*partial;
    } else {
      listed.store(folder, std::move(*read[at]));
      fresh[&folder] = listed.find(folder);
    }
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
  std::optional<ListedIDs::Folder> none;
  Fresh read = readNow(listed, reads, none);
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
    if (!links.tracks(id) || links.holds(id, folder)) sum += FoldedIDs::mixed(id);
  }
  return sum;
}

// Whether `folder`, which lists the file without a node now, counts it among its small
// files: it still lists exactly what it counts (`unchanged`, worked out once a folder).
bool countsFolded(const HardLinkLedger& links, const FileNode& folder, const ListedIDs::Folder& listed,
                  const Wanted& wanted, const Scope& scope, std::optional<bool>& unchanged) {
  if (&folder == scope.refolded || folder.contentsUnknown()) return false;
  // A big file without a node is counted elsewhere, or arrived after the folder was counted.
  if (wanted.size == Wanted::Size::big) return false;
  if (wanted.size == Wanted::Size::unknown && folder.aggregatedFileBytes() < wanted.bytes) return false;
  if (!unchanged) {
    const std::optional<std::uint64_t> counted = folder.foldedIDs();
    unchanged = counted && *counted == listedIDs(links, folder, listed);
  }
  return *unchanged;
}

// Whether the file node `node` of the tree carries its file's bytes, where the update in
// progress keeps it.
bool carries(const Ptr& node, const Scope& scope) {
  if (!node || node->isDirectory() || node->totalBytes() <= 0 || !node->reachesRoot()) return false;
  return !scope.replaced || !node->isInside(*scope.replaced) || isKept(*node, scope);
}

}  // namespace

std::unordered_set<FileID> settleElsewhere(HardLinkLedger& links, const FileNode& member,
                                           const std::unordered_map<FileID, Wanted>& wanted, const Scope& scope) {
  std::unordered_set<FileID> settled;
  std::unordered_map<std::uint64_t, std::vector<FileID>> searched;  // by inode
  for (const auto& [id, file] : wanted) {
    if (file.otherName) {
      if (std::optional<Holder> holder = links.holder(*file.otherName, false, file.bytes, nullptr, scope.replaced)) {
        links.take(id, std::move(*holder));
        settled.insert(id);
        continue;
      }
    }
    searched[id.inode].push_back(id);
  }
  if (searched.empty()) return settled;
  Ptr top = std::const_pointer_cast<FileNode>(member.shared_from_this());
  for (Ptr up = top->parent(); up; up = up->parent()) top = up;
  if (!top->reachesRoot()) return settled;

  ListedIDs& listed = links.listed();
  listed.dropDead();
  std::vector<Consulted> consulted;
  std::vector<FolderRead> toRead;
  inScope(top, scope, listed, consulted, toRead);
  std::optional<ListedIDs::Folder> arrivingIn;
  Fresh fresh = readNow(listed, toRead, arrivingIn);
  for (const auto& [folder, learned] : fresh) {
    consulted.push_back({std::const_pointer_cast<FileNode>(folder->shared_from_this()), learned});
  }

  // Most listed inodes are not looked for: a filter of their low bits turns them away
  // before the map is asked.
  static constexpr std::size_t filterBits = 1 << 16;
  auto filter = std::make_unique<std::bitset<filterBits>>();
  for (const auto& [inode, ids] : searched) filter->set(inode % filterBits);
  const auto lookedFor = [&](std::uint64_t device, std::uint64_t inode) -> const FileID* {
    if (!filter->test(inode % filterBits)) return nullptr;
    const auto found = searched.find(inode);
    if (found == searched.end()) return nullptr;
    for (const FileID& id : found->second) {
      if (id.device == device) return &id;
    }
    return nullptr;
  };

  // Where what was learned earlier shows a name of a file looked for; the folders that
  // were not read just now are read again, since that name may have gone or stand for
  // another file by now.
  std::vector<std::pair<FileID, Ptr>> files, folds;
  std::vector<Ptr> confirm;
  for (const Consulted& at : consulted) {
    for (const ListedIDs::File& file : at.listed->files) {
      const FileID* id = lookedFor(at.listed->device, file.inode);
      if (!id) continue;
      // The folder's children are those it was read with: it holds the node.
      if (Ptr node = std::const_pointer_cast<FileNode>(file.node->shared_from_this()); carries(node, scope)) {
        confirm.push_back(node->parent());
        files.emplace_back(*id, std::move(node));
      }
    }
    for (const std::uint64_t inode : at.listed->folded) {
      if (const FileID* id = lookedFor(at.listed->device, inode)) {
        confirm.push_back(at.folder);
        folds.emplace_back(*id, at.folder);
      }
    }
  }
  readAlso(listed, confirm, fresh);

  // Holders by file, file nodes before folders; each judged before any is taken.
  std::unordered_map<FileID, std::vector<Holder>> shown;
  for (auto& [id, node] : files) {
    const Ptr parent = node->parent();
    const auto now = parent ? fresh.find(parent.get()) : fresh.end();
    if (now == fresh.end() || !namesNow(*now->second, *node, id)) continue;
    const std::int64_t bytes = node->totalBytes();
    shown[id].push_back({std::move(node), false, bytes, false});
  }
  std::unordered_map<const FileNode*, std::optional<bool>> unchanged;
  for (auto& [id, folder] : folds) {
    const auto now = fresh.find(folder.get());
    if (now == fresh.end() || !foldsNow(*now->second, id)) continue;
    std::vector<Holder>& holders = shown[id];
    const FileNode* at = folder.get();
    const bool again = std::any_of(holders.begin(), holders.end(),
                                   [at](const Holder& holder) { return holder.small && holder.node.lock().get() == at; });
    if (!again && countsFolded(links, *folder, *now->second, wanted.at(id), scope, unchanged[at])) {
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

void dropGone(HardLinkLedger& links, const std::vector<FileID>& ids) {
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
  if (holders.empty()) return;
  Fresh fresh;
  readAlso(links.listed(), folders, fresh);
  for (const auto& [id, holder] : holders) {
    const Ptr node = holder.node.lock();
    const Ptr folder = holder.small ? node : node->parent();
    const auto now = folder ? fresh.find(folder.get()) : fresh.end();
    // A folder that cannot be read now tells nothing; its own update will.
    if (now == fresh.end()) continue;
    const bool stands = holder.small ? foldsNow(*now->second, id) : namesNow(*now->second, *node, id);
    if (!stands) links.drop(id, *node, holder.small);
  }
}

void changed(HardLinkLedger& links, const FileNode& folder) { links.listed().forget(folder); }

}  // namespace DiskScanKit::LinkedNames
