#pragma once
// What the search for other names of hard-linked files (live/LinkedNames.h) learned of
// a tree's folders: the file ids that each folder listed when the search last read it,
// and for those that have a file node of their own, that node. The tree's ledger keeps
// it, so that a later search reads only the folders that changed or arrived since: every
// live update of a folder's small files forgets what was learned of that folder, and a
// folder whose children are no longer those it had when it was read is read again.
//
// No lock of its own: it is used where the ledger is, by one caller at a time.
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "diskscan/FileID.h"
#include "diskscan/FileNode.h"

namespace DiskScanKit {

class ListedIDs {
 public:
  /// A listed entry with a file node of its own, one of the folder's children. The node
  /// may be used only while the folder's children are those it was read with (its
  /// `children` mark is the folder's now): then the folder holds it.
  struct File {
    std::uint64_t inode = 0;
    const FileNode* node = nullptr;
  };

  /// One folder as a search read it.
  struct Folder {
    std::weak_ptr<FileNode> node;      ///< the folder itself
    std::uint64_t children = 0;        ///< its children then (childrenMark)
    std::uint64_t device = 0;          ///< the device of every entry's id
    std::vector<std::uint64_t> folded;  ///< inodes of the entries without a node, in listing order
    std::vector<File> files;           ///< entries with a node, in listing order
  };

  /// A mark of which nodes are `folder`'s children: a node moved in or out, attached or
  /// detached, by any update, changes it.
  static std::uint64_t childrenMark(const FileNode& folder) {
    std::uint64_t mark = folder.children().size();
    for (const FileNode::Ptr& child : folder.children()) {
      std::uint64_t x = reinterpret_cast<std::uintptr_t>(child.get());
      x ^= x >> 29;
      x *= 0xBF58476D1CE4E5B9ULL;
      mark += x ^ (x >> 32);
    }
    return mark;
  }

  /// What was learned of `folder`, or null: never read, forgotten since, or learned of
  /// another folder that lay at the same address.
  const Folder* find(const FileNode& folder) const {
    const auto found = folders_.find(&folder);
    if (found == folders_.end() || found->second.node.lock().get() != &folder) return nullptr;
    return &found->second;
  }

  /// Keeps what a read of `folder` found, in place of anything learned of it before.
  void store(const FileNode& folder, Folder learned) { folders_[&folder] = std::move(learned); }

  /// Forgets `folder`: its contents in the tree changed.
  void forget(const FileNode& folder) { folders_.erase(&folder); }

  /// Drops what was learned of folders that have been freed since.
  void dropDead() {
    std::erase_if(folders_, [](const auto& entry) { return entry.second.node.expired(); });
    std::erase_if(awaiting_, [](const auto& entry) { return entry.second.folder.expired(); });
  }

  /// Files whose count left with a name while `folder`, which lists another name of each
  /// without a node, could not tell whether its bytes count them (it changed on disk
  /// since it was counted): the folder's next attach decides.
  void await(const FileNode::Ptr& folder, const std::vector<FileID>& ids) {
    Awaiting& awaiting = awaiting_[folder.get()];
    if (awaiting.folder.lock() != folder) awaiting = {folder, {}};
    awaiting.ids.insert(awaiting.ids.end(), ids.begin(), ids.end());
  }
  /// Takes the files that `folder` awaits.
  std::vector<FileID> awaited(const FileNode& folder) {
    const auto found = awaiting_.find(&folder);
    if (found == awaiting_.end()) return {};
    std::vector<FileID> ids = found->second.folder.lock().get() == &folder ? std::move(found->second.ids)
                                                                           : std::vector<FileID>{};
    awaiting_.erase(found);
    return ids;
  }

 private:
  struct Awaiting {
    std::weak_ptr<FileNode> folder;
    std::vector<FileID> ids;
  };

  std::unordered_map<const FileNode*, Folder> folders_;
  std::unordered_map<const FileNode*, Awaiting> awaiting_;
};

}  // namespace DiskScanKit
