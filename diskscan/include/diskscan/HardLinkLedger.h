#pragma once
// Per tree, the holder of every hard-linked file's bytes: a file with several names
// occupies its blocks once, so its bytes count under one name only (its first holder).
// The ledger records holders and answers questions; it never changes byte totals.
//
// Files are keyed by device and inode together: a scan that crosses devices meets equal
// inode numbers on different volumes, and those are different files.
//
// No lock of its own: during a scan the scanner's link lock guards it; afterwards one
// caller at a time uses it, and no other thread may edit the tree while the lookups
// that read the tree (isCounted, smallHolders, holder(ofOtherName)) run.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "diskscan/FileID.h"
#include "diskscan/FileNode.h"

namespace DiskScanKit {

class ListedIDs;

class HardLinkLedger {
 public:
  /// The node that carries an inode's bytes: the file's own node, or, for a small
  /// holding, the folder into whose aggregatedFileBytes the file was folded. A holder
  /// whose node has been freed is dead and counts as not there.
  struct Holder {
    std::weak_ptr<FileNode> node;
    bool small = false;        ///< counted among the small files of the folder `node`
    std::int64_t bytes = 0;    ///< the allocated bytes it carries for this inode
    bool folder = false;       ///< the linked inode is a folder
  };

  /// One inode with the first holder of its list (which may be dead).
  struct Entry {
    FileID fileID;
    Holder holder;
  };

  using Replacements = std::unordered_map<const FileNode*, FileNode::Ptr>;

  HardLinkLedger() = default;
  HardLinkLedger(const HardLinkLedger&) = delete;
  HardLinkLedger& operator=(const HardLinkLedger&) = delete;
  HardLinkLedger(HardLinkLedger&&) = default;
  HardLinkLedger& operator=(HardLinkLedger&&) = default;

  /// The number of inodes that have a list of holders.
  std::int64_t count() const { return static_cast<std::int64_t>(holders_.size()); }

  /// Records `holder` for `id`: dead holders and an earlier holder of the same node with
  /// the same `small` leave the list first; a dead `holder` changes nothing.
  void take(FileID id, Holder holder);

  /// Which holders a question leaves out; the default leaves out none.
  struct Except {
    const FileNode* besides = nullptr;  ///< a node whose holding does not count
    const FileNode* inside = nullptr;   ///< a subtree whose holdings do not count (one being replaced),
    const std::vector<FileNode::Ptr>* keeping = nullptr;  ///< but for those inside these parts of it
  };

  /// Whether a live holder of `id` that `except` does not leave out reaches a scan root
  /// and carries the file's bytes there (a file node brought to 0 bytes since no longer
  /// does). False when there is no list. Without `except`: whether the tree counts the
  /// file anywhere; a list whose holders all died, left the tree or gave their bytes up
  /// tells nothing of where the tree counts it now.
  bool isCounted(FileID id, const Except& except) const;
  bool isCounted(FileID id) const { return isCounted(id, Except{}); }

  /// Whether the ledger has a list of holders for `id` (live or not).
  bool knows(FileID id) const { return holders_.contains(id); }
  /// The holders of `id` that isCounted(id) counts on, in order.
  std::vector<Holder> counting(FileID id) const;
  /// Null when the ledger has no list for `id`, otherwise holds(id, folder).
  std::optional<bool> counts(FileID id, const FileNode& inSmallFilesOf) const;
  /// Whether one of `id`'s holders is a small holding of `folder`.
  bool holds(FileID id, const FileNode& smallFilesOf) const;
  /// The live folders, in holder order, that hold `id` as a small file, are not
  /// `besides` and reach a scan root.
  std::vector<FileNode::Ptr> smallHolders(FileID id, const FileNode* besides) const;
  /// One pair per inode with a list, its first holder; in no particular order.
  std::vector<Entry> entries() const;
  /// Calls `visit(id, holder)` for what entries() gives, without copying it; `visit`
  /// must not change this ledger.
  template <class Visit>
  void eachEntry(Visit&& visit) const {
    for (const auto& [id, list] : holders_) {
      if (!list.empty()) visit(id, list.front());
    }
  }
  /// One pair per holder that isCounted counts on and that is one of `within` or lies
  /// inside one: the files whose count may leave with them.
  std::vector<Entry> countedInside(const std::vector<const FileNode*>& within) const;
  /// countedInside(within) for subtrees about to leave the tree, whose holders all leave
  /// the ledger then, with those of nodes freed since: a holder keeps its node's memory
  /// (and a lookup's cost) until it goes.
  std::vector<Entry> leave(const std::vector<const FileNode*>& within);
  /// One pair per file that `folder` holds among its small files.
  std::vector<Entry> heldSmallBy(const FileNode& folder) const;
  /// The files that the file node `file` is a live holder of, whether it carries their
  /// bytes now or not (a node brought to 0 bytes carries them again once it has bytes).
  /// One name stands for one file, but a name may come to stand for another file (one
  /// renamed over it) while the ledger still holds it for the first. The first call
  /// indexes the ledger's file holders, which the ledger then keeps up.
  std::vector<FileID> heldBy(const FileNode& file);

  /// Drops `node`'s holding of `id` (as a file or folder node, or as a folder of small
  /// files when `small`): its name no longer stands for that file.
  void drop(FileID id, const FileNode& node, bool small);
  /// Drops the small holdings of `folder` for every inode not in `except`.
  void forget(const FileNode& smallFilesOf, const std::unordered_set<FileID>& except);
  /// Re-aims the holders of `ids` at the replacement of their node, where `to` has one;
  /// two holders that end on one node with the same `small` keep only the first.
  void repoint(const std::vector<FileID>& ids, const Replacements& to);
  /// Re-aims every holder and the small holding of `from` at `to`.
  void move(const FileNode& from, const FileNode::Ptr& to);

  /// Sets the tree this ledger serves for other-name lookups (held weakly) and the real
  /// path of its top.
  void anchor(const FileNode::Ptr& tree, std::string realPath);
  FileNode::Ptr tree() const { return tree_.lock(); }

  /// Notes that the tree may hold more than one name of `id`: a scan met a second one, or
  /// a live update met one. A file never noted has one name in the tree at most, so the
  /// count that leaves with that name is not looked for elsewhere.
  void noteNames(FileID id) {
    if (!namesUnnoted_) named_.insert(id);
  }
  bool mayHaveNames(FileID id) const { return namesUnnoted_ || named_.contains(id); }
  /// Takes every file for one that may have several names in the tree: the scan that
  /// filled the ledger noted none, its tree not being meant to be kept live.
  void leaveNamesUnnoted() {
    namesUnnoted_ = true;
    named_.clear();
  }

  /// The node threshold of the scan that filled this ledger (ScanOptions), when known:
  /// whether a file that takes up a count gets a node of its own.
  std::optional<std::int64_t> nodeThreshold() const { return nodeThreshold_; }
  void setNodeThreshold(std::int64_t threshold) { nodeThreshold_ = threshold; }

  /// What a holder found by another name of a file would carry.
  struct Named {
    std::optional<std::string> path;  ///< another path of the file, as the system names it
    bool small = false;               ///< the file is small: a folder that folds the name may hold it
    std::int64_t bytes = 0;           ///< the file's bytes
  };

  /// A holder for the node of the anchored tree that carries `named.path`: a file node
  /// with bytes, or, when no node is there and the file is small, the fully read folder
  /// that folds it. Never `except.besides`, never inside `except.inside`. Null when not
  /// anchored, outside the tree, or not found.
  std::optional<Holder> holder(const Named& named, const Except& except) const;
  std::optional<Holder> holder(const Named& named) const { return holder(named, Except{}); }

  /// What searches for other names of hard-linked files learned of this ledger's tree
  /// (made on first use). For the library's live updates.
  ListedIDs& listed();
  /// Keeps what is listed in `shared`, which other ledgers may keep theirs in too: the
  /// roots of one scan run, whose records each name their own folders.
  void shareListed(std::shared_ptr<ListedIDs> shared) { listed_ = std::move(shared); }

 private:
  struct SmallHolding {
    std::weak_ptr<FileNode> folder;
    std::unordered_set<FileID> ids;
  };

  // The entry for `folder` when it is valid (alive, and that very folder), else null.
  SmallHolding* validHolding(const FileNode* folder);
  const SmallHolding* validHolding(const FileNode* folder) const;
  void holdSmall(FileID id, const FileNode::Ptr& folder);
  // Makes the index of heldBy anew from `holders_`.
  void indexFileHolders();
  // The index of heldBy, where it was asked for: a hint, checked against `holders_`.
  void noteFileHolder(const FileNode* node, FileID id);
  void unnoteFileHolder(const FileNode* node, FileID id);

  std::unordered_map<FileID, std::vector<Holder>> holders_;
  std::unordered_map<const FileNode*, SmallHolding> smallHoldings_;
  std::optional<std::unordered_map<const FileNode*, std::vector<FileID>>> fileHoldings_;
  std::weak_ptr<FileNode> tree_;
  std::string realTop_;
  std::optional<std::int64_t> nodeThreshold_;
  std::unordered_set<FileID> named_;
  bool namesUnnoted_ = false;
  std::shared_ptr<ListedIDs> listed_;
};

}  // namespace DiskScanKit
