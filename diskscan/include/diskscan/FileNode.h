#pragma once
// One file or folder of a scanned disk. A folder owns its children; every child points
// back at its folder weakly; every node knows the allocated bytes of its whole subtree.
//
// Nodes live in std::shared_ptr (make them with std::make_shared) and are compared by
// identity. Nodes have no lock: a tree that other threads can see is read only inside a
// walk of TreeAccess and changed only inside an edit (TreeAccess.h). The plain setters
// below are for the library's own tree operations (the scanner, attach, recount,
// refresh, splice); they move no bytes up the chain and take no tree access.
//
// Dropping a tree never recurses on the call stack, however deep the tree is.
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "diskscan/FileID.h"

namespace DiskScanKit {

class DiskScanner;
class FolderListing;
struct SmallFilesDetail;
struct NodeStorage;
class HardLinkLedger;
struct ScanOptions;

class FileNode : public std::enable_shared_from_this<FileNode> {
 public:
  using Ptr = std::shared_ptr<FileNode>;
  using Children = std::vector<Ptr>;

  /// Record of one detach: what `reattach` needs to put the node back.
  struct Detachment {
    Ptr node;              ///< the detached node (held)
    Ptr parent;            ///< the folder it was taken from (held)
    std::int64_t index;    ///< its position in that folder's children
    std::int64_t bytes;    ///< its totalBytes when detached: what every ancestor lost
  };

  /// A node with the given name and kind. `parent` only sets the back reference; the
  /// node is not added to the parent's children (whoever creates it does that).
  FileNode(std::string_view name, bool isDirectory, const Ptr& parent = nullptr);
  ~FileNode();
  FileNode(const FileNode&) = delete;
  FileNode& operator=(const FileNode&) = delete;

  // ---- Fields --------------------------------------------------------------------

  /// One path component; the root of a scan carries the whole root path ("" for "/").
  std::string_view name() const { return name_.view(); }
  void setName(std::string_view name) { name_.assign(name); }

  bool isDirectory() const { return folder_ != nullptr; }

  /// A folder not read in full; its totals count only what was read. Always false on a
  /// file; setting it on a file is ignored.
  bool contentsUnknown() const { return folder_ && folder_->contentsUnknown; }
  void setContentsUnknown(bool value);

  /// While a scan runs: subfolders whose subtrees are not finished. 0 on files and on
  /// every folder of a finished tree. Setting it on a file is ignored.
  std::int32_t pendingChildren() const { return folder_ ? folder_->pendingChildren : 0; }
  void setPendingChildren(std::int32_t value);

  /// Allocated bytes of the subtree (own bytes for a file).
  std::int64_t totalBytes() const { return totalBytes_; }
  void setTotalBytes(std::int64_t value) { totalBytes_ = value; }

  /// Folders only: bytes and count of files folded into the folder instead of getting
  /// nodes. Both read 0 on a file; setting them on a file is ignored.
  std::int64_t aggregatedFileBytes() const { return folder_ ? folder_->aggregatedFileBytes : 0; }
  void setAggregatedFileBytes(std::int64_t value);
  std::int64_t aggregatedFileCount() const { return folder_ ? folder_->aggregatedFileCount : 0; }
  void setAggregatedFileCount(std::int64_t value);

  /// The folder's children in order; always empty on a file.
  const Children& children() const;
  /// Replaces the children list (the scanner's commit). Does not touch the children's
  /// parent references. Ignored on a file.
  void setChildren(Children children);
  /// Appends `child` and makes this folder its parent. Moves no bytes. Ignored on a file.
  void addChild(Ptr child);

  /// The folder that lists this node, or null at the top of a tree, on a detached node,
  /// and once that folder has been freed.
  Ptr parent() const { return parent_.lock(); }
  /// Forgets the folder; whoever takes the node out of that folder's children calls it.
  void clearParent() { parent_.reset(); }

  /// The identity value: equal only for the same object (usable as a map key).
  const FileNode* id() const { return this; }

  // ---- Queries (no tree access of their own; call them inside a walk or edit) -------

  /// The absolute path built from the names up to the top: "/" when every name is empty;
  /// a top named by an absolute path starts it; otherwise "/" is put in front.
  std::string path() const;
  /// The number of ancestors; 0 for the top of a tree.
  std::int64_t depth() const;
  /// Whether the top of this tree is a scan root (its name is empty or starts with "/").
  bool reachesRoot() const;
  /// Whether `ancestor` is this node or lies above it.
  bool isInside(const FileNode& ancestor) const;
  /// The children, largest totalBytes first; equal sizes keep their order.
  Children childrenBySize() const;
  /// The node of this tree at the absolute `path`, or null.
  Ptr node(std::string_view path) const;

  /// At most `limit` nodes below this one (never the node itself), largest totalBytes
  /// first; equal sizes in visiting order (depth-first, later children first, a folder
  /// before its descendants). Runs as one walk of TreeAccess with one TreeTurns step per
  /// node visited. A negative `limit` gives nothing.
  Children largestDescendants(std::int64_t limit, bool directoriesOnly) const;

  // ---- Changes (each one edit of TreeAccess) --------------------------------------

  /// Takes the node out of its parent's children and subtracts its bytes up the chain.
  /// Null when it has no parent or the parent does not list it (nothing changes).
  std::optional<Detachment> detachFromTree();
  /// Puts a detached node back at its old place (or at the end when the folder now has
  /// fewer children) and adds its totalBytes up the chain (the recorded bytes, unless the
  /// subtree changed while detached). Does nothing when the node has a parent again, or
  /// the folder already lists it or a child of an equal name.
  static void reattach(const Detachment& detachment);

  /// Adds `delta` to the totalBytes of this node and of every ancestor. No tree access:
  /// the caller is inside an edit (or owns the tree alone).
  void addBytesUpTheChain(std::int64_t delta);

  /// TreeAccess::shared().walk(body), for the application.
  template <class Body>
  static auto walking(Body&& body);

  // ---- Moving a node (one edit of TreeAccess) --------------------------------------

  /// Moves this node under `to` (a folder of the same tree) with the name `named`, its
  /// bytes leaving the old ancestors and joining the new ones; within the same folder
  /// only the name changes. False, with nothing changed, when the node has no parent or
  /// is not listed by it, `to` is not a folder, is this node or lies below it, or
  /// another child of `to` already bears the name. Hard-link holders stay valid: the
  /// node keeps its identity.
  bool relocate(const Ptr& to, std::string_view named);

  // ---- Names ----------------------------------------------------------------------

  /// Names compare as text: case matters, and two texts that differ only in Unicode
  /// normalisation are equal. Bytes that are not UTF-8 compare as bytes. Thread-safe.
  static bool namesEqual(std::string_view a, std::string_view b);
  /// A total order consistent with `namesEqual`: by the NFC form's code points (by bytes
  /// where a name is not UTF-8). Thread-safe.
  static std::strong_ordering compareNames(std::string_view a, std::string_view b);

  /// The path `systemPath` (as the system reports it) in the terms of a tree whose top
  /// has the path `root` and the real path `realRoot` (may be empty); null when it lies
  /// outside the tree. With root "/" the data volume's "/System/Volumes/Data" prefix is
  /// dropped.
  static std::optional<std::string> treePath(std::string_view systemPath, std::string_view root,
                                             std::string_view realRoot);

  // ---- Measuring single paths and attaching them (FileNodeMeasure.cpp) -------------
  //
  // A live update measures on the caller's thread, settles the measurement's hard links
  // against the tree's ledger outside any tree access, and changes the tree in an edit of
  // its own. The ledger has no lock: one caller at a time per tree, and no other thread
  // edits that tree while the settling runs; walkers may read between the edits.
  //
  // Hard links count once across the tree. Before an update decides, the ledger's
  // holders of the files it meets whose names no longer stand for them on disk (or
  // whose folders no longer exist) are dropped. A file with several names that the
  // ledger does not track (it had one name when the tree counted it, or the names that
  // carried its count have left) is looked for by the system's lookup of a path by file
  // id, and failing that in the tree's own folders as their listings show them: what the
  // scan (or a measurement taken in) listed of each is kept, and a search reads only the
  // folders that changed since and those where it finds a name of the file, to confirm. When an update takes away the name that counts a file, the count
  // passes in the same update to another name of it that the tree holds and that stands
  // on disk (found by the same search), or leaves with the last one; a folder that has
  // names to take in still cannot tell, and decides at its own next update.

  /// One path measured into a detached subtree.
  struct Measured {
    Ptr node;                                 ///< top: no parent, named by the path's last component
    /// A holder for every hard-linked inode of the subtree. Measurements of one call that
    /// hold none may share one empty ledger: it is read, not changed, by what takes them in.
    std::shared_ptr<HardLinkLedger> links;
    std::vector<std::string> stalledPaths;    ///< folders whose reading was given up after a stall
    std::unordered_map<FileID, std::string> otherNames;  ///< a path of a linked inode, where one is known
  };

  /// Measures a file (its own allocated bytes; a symbolic link is a file) or scans a
  /// folder with `options`. The status and, for a folder, the folder's own listing are
  /// one bounded read (StallWatch, `options.stallTimeout`); the scanner's workers start
  /// only for the subfolders it lists, so a folder without any is measured on no thread
  /// but that read's. Absent when that read timed out or failed, or the folder could not
  /// be read at all; a partial scan below it comes back inside the result.
  ///
  /// Measured nodes come from the heap, not from the arena of a scan's nodes: a tree kept
  /// live reuses the memory of what left it, so that it holds about what a scan of it
  /// would, however much it took in and let go, whichever measure the caller uses.
  static std::optional<Measured> measure(const std::string& path, const DiskScanner& scanner,
                                         const ScanOptions& options);
  /// measure for each of `paths` (absolute), in one pass: the folders among them are
  /// read together by one set of the scanner's workers. Taking many new folders in then
  /// costs about what reading them does. One result per path, in order, each what
  /// measure(path) gives on its own. `near`, the folder the measurements will join, may
  /// be null: it changes nothing.
  static std::vector<std::optional<Measured>> measure(const std::vector<std::string>& paths,
                                                      const DiskScanner& scanner, const ScanOptions& options,
                                                      const Ptr& near = nullptr);
  /// measure's node alone, or null.
  static Ptr measured(const std::string& path, const DiskScanner& scanner, const ScanOptions& options);

  /// Hangs the detached `node` under `folder` and adds its bytes up the chain, as one
  /// edit. False, nothing changed, when `folder` is not a folder or lies inside `node`,
  /// `node` has a parent, or a child of `folder` bears its name.
  static bool attach(const Ptr& node, const Ptr& folder);
  /// Takes a measurement into the tree under `folder`, with every hard-linked inode
  /// counted once across the tree (`links` is the tree's ledger). A measured file whose
  /// bytes the tree already counts under another name only counts one more small file
  /// of `folder`. False, with the tree and both ledgers unchanged, when attach(node,
  /// folder) would refuse, and when `folder` counts the measured file's name already
  /// among its small files or files without a node (its count was read after the name
  /// arrived, as a watcher's attach that races a refresh meets it), as it refuses a
  /// name that a child bears.
  static bool attach(const Measured& measurement, const Ptr& folder, HardLinkLedger& links);
  /// Settles the measurement's hard links against the tree's ledger, the subtree of
  /// `replacing` (may be null) about to give way to the measurement except for the
  /// subtrees of `keeping`: an inode the tree counts in a place that stays gives its
  /// bytes up in the measurement; otherwise the ledger takes the measured holder (or a
  /// node of the tree that carries the inode's other name). Gives the inodes whose
  /// measured holders the ledger took, in the order settled. No tree access.
  static std::vector<FileID> settleLinks(const Measured& measurement, HardLinkLedger& links,
                                         const FileNode* replacing, const Children& keeping);

  // ---- Small files of a folder (FileNodeSmallFiles.cpp) ---------------------------

  /// What a folder's small files add up to.
  struct SmallTotals {
    std::int64_t bytes = 0;
    std::int64_t count = 0;
  };

  /// The files of a folder below a size threshold (anything but a folder, by its own
  /// allocated bytes), as one listing found them.
  struct SmallFiles {
    std::int64_t bytes = 0;  ///< bytes of those with a single link
    std::int64_t count = 0;  ///< all of them; two names of one inode count twice
    std::unordered_map<FileID, std::int64_t> linked;     ///< bytes of each inode with several links
    std::unordered_map<FileID, std::string> otherNames;  ///< another path of a linked inode, where looked up
    /// What the library's live updates learn from a listing besides, to count hard links
    /// once (live/SmallFilesDetail.h); absent in a value made by hand.
    std::shared_ptr<const SmallFilesDetail> detail;

    /// The bytes as if every hard link counted here.
    std::int64_t plainBytes() const;
  };

  /// Lists the small files of the folder at `path`: below `threshold` bytes, every file
  /// when it is negative, none when it is 0. Absent when the folder cannot be listed or
  /// the listing did not finish within `stallTimeout` seconds.
  static std::optional<SmallFiles> listSmallFiles(const std::string& path, std::int64_t threshold,
                                                  double stallTimeout);
  /// listSmallFiles waiting at most 30 seconds, as (plainBytes, count).
  static std::optional<SmallTotals> smallFiles(const std::string& path, std::int64_t threshold);

  /// Gives `folder` new small-file numbers and moves the change of bytes up to the top,
  /// as one edit. False, nothing changed, for a file, a folder not read in full, or
  /// numbers it has already. Numbers without file ids leave the folder's small files
  /// unknown to later hard-link settling: until a recount with `links` or a refresh, no
  /// other name of a file is taken as counted there.
  static bool recount(const Ptr& folder, SmallTotals smallFiles);
  /// recount with hard links counted once across the tree: a linked small file counts
  /// here unless the tree counts it elsewhere, and the folder becomes the ledger's small
  /// holder of exactly the inodes it keeps. With `atMost`, inodes the folder did not hold
  /// before are left out and the numbers never exceed the bound. False, with the ledger
  /// unchanged too, for a file or a folder not read in full.
  static bool recount(const Ptr& folder, const SmallFiles& listed, HardLinkLedger& links,
                      std::optional<SmallTotals> atMost = std::nullopt);

  // ---- Refreshing a folder and splicing in a re-measured one ----------------------
  //
  // Same rules as above: the ledger is read and changed between the edits, so the
  // refreshes and splices of one tree run one at a time; walkers may read in between.

  /// What a refresh did.
  struct Refreshed {
    bool changed = false;  ///< whether the tree changed
    Children countAgain;   ///< other folders whose small files the caller should count again
  };

  /// Brings this folder up to its fresh `listing`: children no longer listed leave (a
  /// file that became small among them), listed big files are resized or added (one
  /// that the tree already counts under another name counts as one more small file
  /// instead, and a node of such a name keeps 0 bytes), the small files are counted
  /// again, and the `arrived` measurements of new subfolders are attached (links: the
  /// tree's ledger). Subfolders still listed are not
  /// looked into. Each change is an edit of its own that leaves the totals consistent.
  /// Nothing changes on a file or a folder not read in full. An unchanged folder costs
  /// one pass over the listing in step with the children.
  Refreshed refresh(const FolderListing& listing, const std::map<std::string, Measured>& arrived,
                    HardLinkLedger& links);

  /// What a splice did.
  struct Spliced {
    std::int64_t change = 0;          ///< this node's totalBytes after less before
    std::int64_t keptAsTheyWere = 0;  ///< folders kept because the measurement did not read them in full
  };

  /// Replaces this folder's contents with `measurement` (a fresh measurement of the same
  /// folder) in one edit, keeping the identity of every node that still matches by name
  /// and kind: matched files take the new sizes, matched folders are spliced in turn,
  /// nodes of the measurement that match nothing move in. A folder the measurement could
  /// not read in full that the tree knows in full keeps its old contents and totals; so
  /// does this folder itself. The measurement's hard links are settled against `links`
  /// (the tree's ledger) first, and its holders of matched nodes name the tree's nodes
  /// afterwards. Only a folder takes in a folder's measurement; anything else changes
  /// nothing.
  Spliced takeIn(const Measured& measurement, HardLinkLedger& links);

 private:
  friend struct NodeStorage;  // the scanner's arena, which cuts folder parts too
  friend struct FoldedMark;   // the live updates' mark of what a folder's small files count
  friend struct ListedSlot;   // where the live updates keep what a folder listed

  // What only folders carry; files keep a null pointer, which keeps them small.
  struct Folder {
    Children children;
    std::int64_t aggregatedFileBytes = 0;
    std::int64_t aggregatedFileCount = 0;
    std::uint64_t foldedIDs = 0;
    std::int32_t pendingChildren = 0;
    std::uint32_t listedSlot = UINT32_MAX;  // tree/ListedIDs.h
    bool contentsUnknown = false;
    bool foldedIDsKnown = true;
    bool inArena = false;  // cut from the scanner's node arena, not the heap
  };
  struct FolderDeleter {
    void operator()(Folder* folder) const noexcept;
  };

  // A name in 16 bytes, half of a std::string: up to 15 bytes inline (most names),
  // longer ones on the heap. Memory per node decides how large a disk can be shown.
  class Name {
   public:
    explicit Name(std::string_view text);
    ~Name() { release(); }
    Name(const Name&) = delete;
    Name& operator=(const Name&) = delete;

    std::string_view view() const;
    void assign(std::string_view text);

   private:
    static constexpr unsigned char onHeap = 0xFF;
    void release();

    // Inline: the bytes, then the length in the last byte. On the heap: the pointer,
    // the 32-bit length, and `onHeap` in the last byte.
    char bytes_[16] = {};
  };

  Name name_;
  std::weak_ptr<FileNode> parent_;
  std::int64_t totalBytes_ = 0;
  std::unique_ptr<Folder, FolderDeleter> folder_;
};

}  // namespace DiskScanKit

#include "diskscan/TreeAccess.h"

namespace DiskScanKit {

template <class Body>
auto FileNode::walking(Body&& body) {
  return TreeAccess::shared().walk(std::forward<Body>(body));
}

}  // namespace DiskScanKit
