#pragma once
// What is known of the file ids a tree's folders list, for the search for other names of
// hard-linked files (live/LinkedNames.h). A scan fills it from the listings and status
// reads it makes anyway, a measurement taken into the tree brings its own along, and a
// search adds the folders it reads; the tree's ledger keeps it. A later search then
// reads only the folders that changed since: every live update of a folder's small
// files forgets what is known of that folder, and a folder whose children are no longer
// those it had when it was listed is not known.
//
// Kept compact, since a tree keeps it for every folder: one pool of inodes, a run per
// folder (the names without a node, then the file nodes, each in listing order, then the
// file nodes' places among the folder's children, two to a word), and a small record per
// folder, which the folder finds by a slot in its own node (ListedSlot). The pool grows
// by blocks that never move: a tree's pool is megabytes, and an update that adds a few
// folders copies none of it. A record is bound to its folder's address and children: a
// new folder at a freed one's address, or a folder whose children changed, does not
// find it.
//
// No lock of its own: it is used where the ledger is, by one caller at a time.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "diskscan/FileID.h"
#include "diskscan/FileNode.h"

namespace DiskScanKit {

/// A folder's slot for its record in ListedIDs, kept out of the public FileNode.
struct ListedSlot {
  static constexpr std::uint32_t none = UINT32_MAX;
  static std::uint32_t of(const FileNode& folder);
  static void set(const FileNode& folder, std::uint32_t slot);
};

class ListedIDs {
 public:
  /// A listed entry with a file node of its own, one of the folder's children.
  struct File {
    std::uint64_t inode = 0;
    const FileNode* node = nullptr;
  };

  /// One folder as a read found it.
  struct Folder {
    std::uint64_t children = 0;         ///< its children then (childrenMark)
    std::uint64_t device = 0;           ///< the device of every entry's id
    std::vector<std::uint64_t> folded;  ///< inodes of the entries without a node, in listing order
    std::vector<File> files;            ///< entries with a node, in listing order
    /// The inode of the entry a read left out (LinkedNames::FolderRead::leavingOut), where
    /// it found one other than a folder. Never kept.
    std::optional<std::uint64_t> leftOut;
  };

  /// What is known of one folder, read in place. Valid while the ListedIDs is not tidied
  /// and the folder's children stay those it was found with.
  class Kept {
   public:
    std::uint64_t device() const;
    std::span<const std::uint64_t> folded() const;
    /// The inodes of the file nodes, in order.
    std::span<const std::uint64_t> inodes() const;
    /// The file's node: one of the folder's children.
    const FileNode::Ptr& node(std::size_t file) const;

   private:
    friend class ListedIDs;
    Kept(const ListedIDs& ids, const FileNode& folder, std::uint32_t record)
        : ids_(&ids), folder_(&folder), record_(record) {}
    const ListedIDs* ids_;
    const FileNode* folder_;
    std::uint32_t record_;
  };

  /// A mark of which nodes are `folder`'s children, in order: a node moved in or out,
  /// attached or detached, by any update, changes it.
  static std::uint64_t childrenMark(const FileNode& folder);
  /// childrenMark made one child at a time, in order, by a walk that visits them anyway.
  class Mark {
   public:
    explicit Mark(std::size_t children) : value_(children) {}
    void add(const FileNode& child);
    std::uint64_t value() const { return value_; }

   private:
    std::uint64_t value_;
  };

  /// What is known of `folder`, or nothing: never listed, forgotten since, its children
  /// changed, or learned of another folder that lay at the same address.
  std::optional<Kept> find(const FileNode& folder) const { return find(folder, childrenMark(folder)); }
  /// find, the folder's childrenMark being `children`.
  std::optional<Kept> find(const FileNode& folder, std::uint64_t children) const;

  /// Keeps what a read of `folder` found, in place of anything known of it before. Its
  /// file nodes must be among its children.
  void store(const FileNode& folder, const Folder& learned);
  /// Keeps `folder`'s entries as a scan listed them, its children being those they are
  /// now: `run` holds `folded` inodes of names without a node, then `files` inodes of file
  /// nodes, then the file nodes' places among the children, two to a word (the low half
  /// first). Nothing is kept beyond the bounds of a slot, a pool offset or a device number.
  void keep(const FileNode& folder, std::uint64_t device, std::span<const std::uint64_t> run, std::size_t folded,
            std::size_t files) {
    keep(folder, childrenMark(folder), device, run, folded, files);
  }
  /// keep with the folder's childrenMark worked out already (a scan's worker does).
  void keep(const FileNode& folder, std::uint64_t children, std::uint64_t device, std::span<const std::uint64_t> run,
            std::size_t folded, std::size_t files);
  /// Appends to `run` the words of a place among the children, `file` being its number
  /// among the file nodes, once the inodes are in.
  static void addPlace(std::vector<std::uint64_t>& run, std::size_t file, std::uint32_t place) {
    if (file % 2 == 0) {
      run.push_back(place);
    } else {
      run.back() |= static_cast<std::uint64_t>(place) << 32;
    }
  }

  /// Makes room for `folders` more records and `words` more of the pool (a scan's
  /// runs), so that it holds no more than it needs.
  void reserve(std::size_t folders, std::size_t words);
  /// The pool words a scan's run of `folded` names without a node and `files` nodes takes.
  static std::size_t words(std::size_t folded, std::size_t files) { return folded + files + (files + 1) / 2; }

  /// Forgets `folder`: its contents in the tree changed.
  void forget(const FileNode& folder);
  /// Forgets every folder of the subtree topped by `top`, which left the tree: their
  /// records serve the folders that arrive next.
  void forgetAll(const FileNode& top);

  /// Takes over what `from` knows of the folders of the subtree topped by `top` (a
  /// measurement taken into this ledger's tree).
  void takeFrom(const ListedIDs& from, const FileNode& top);

  /// Reclaims what is kept of folders that are no longer in the tree topped by `top`
  /// (freed, moved out, or changed since), once such garbage may outweigh what is live.
  void tidy(const FileNode& top);
  /// Whether tidy would reclaim anything now.
  bool untidy() const;

  /// The bytes this keeps on the heap (the awaited files aside).
  std::size_t bytes() const;
  /// The folders known.
  std::size_t folders() const { return records_.size() - free_.size(); }

  /// Drops the files awaited by folders that have been freed since.
  void dropDead() {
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
  /// Whether `folder` awaits files.
  bool awaits(const FileNode& folder) const {
    const auto found = awaiting_.find(&folder);
    return found != awaiting_.end() && found->second.folder.lock().get() == &folder && !found->second.ids.empty();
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
  // 24 bytes a folder: a tenth of what its ten files' inodes take.
  struct Record {
    std::uint64_t key = 0;  // the folder's address and children mark, mixed (0: free)
    std::uint32_t start = 0;
    std::uint32_t folded = 0;
    std::uint32_t files = 0;
    std::uint16_t device = 0;  // into devices_
    std::uint16_t owner = 0;   // a tag of the folder's address (0: free)
  };
  struct Awaiting {
    std::weak_ptr<FileNode> folder;
    std::vector<FileID> ids;
  };

  static std::uint64_t keyOf(const FileNode& folder, std::uint64_t children);
  static std::uint16_t ownerOf(const FileNode& folder);
  // A block of the pool: `size` words from `start`, counted across the blocks in order.
  struct Block {
    std::size_t start = 0;
    std::size_t size = 0;
    std::unique_ptr<std::uint64_t[]> words;
  };

  static std::size_t words(const Record& record) { return words(record.folded, record.files); }
  // The pool's words from `start` on, within the block that holds them (null where no
  // block does: only an empty run's).
  const std::uint64_t* word(std::size_t start) const;
  std::uint64_t* word(std::size_t start) { return const_cast<std::uint64_t*>(std::as_const(*this).word(start)); }
  // Where a run of `size` words would start: at the pool's end, or at a new block's
  // where the last one has no room.
  std::size_t nextStart(std::size_t size) const;
  // Places a run of `size` words at nextStart(size), with a new block of at least
  // `blockSize` words where it needs one; gives its start.
  std::size_t place(std::size_t size, std::size_t blockSize);
  const Record* valid(const FileNode& folder, std::uint64_t children) const;
  // A record for `folder` with room for its run at the pool's end, or null past the bounds.
  Record* open(const FileNode& folder, std::uint64_t children, std::uint64_t device, std::size_t folded,
               std::size_t files);
  void release(std::uint32_t slot);

  std::vector<Block> blocks_;  // by start
  std::size_t end_ = 0;        // the pool's words in use, those wasted at blocks' ends included
  std::vector<Record> records_;
  std::vector<std::uint32_t> free_;     // records free for reuse
  std::vector<std::uint64_t> devices_;  // by number
  std::size_t garbage_ = 0;             // pool words of runs known to be dead
  std::size_t tidied_ = 0;              // the pool's end when last tidied or filled
  std::unordered_map<const FileNode*, Awaiting> awaiting_;
};

}  // namespace DiskScanKit
