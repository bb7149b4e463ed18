#pragma once
// One scan: the state shared by the supervising caller's thread and every worker.
// Private to DiskScanner. Lock order: none; no lock is held while another is taken.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "diskscan/DiskScanner.h"
#include "diskscan/DirectoryReader.h"
#include "diskscan/DirectoryReaderError.h"
#include "diskscan/FileNode.h"
#include "diskscan/HardLinkLedger.h"
#include "diskscan/ScanOptions.h"
#include "diskscan/ScanResult.h"
#include "tree/ListedIDs.h"
#include "tree/TreeTotals.h"
#include "platform/Date.h"
#include "platform/Mutex.h"

namespace DiskScanKit {

class ScanRun : public std::enable_shared_from_this<ScanRun> {
 public:
  /// The open descriptor of a folder that was read, shared by its subfolders until each
  /// has been opened through it.
  class OpenFolder;

  /// A folder waiting to be read: its full path and its node, already linked to its
  /// parent, and the parent's descriptor where it was kept open.
  struct PendingDirectory {
    std::string path;
    FileNode::Ptr node;  // null for a root, until the worker that takes it makes it
    std::shared_ptr<const OpenFolder> parent;
    std::uint32_t root = 0;  // which of the run's roots it lies under
  };

  /// One folder being read. `lastActivity` and `released` are guarded by `ticketLock`.
  /// A worker keeps one ticket for every folder it reads until the ticket is released,
  /// and changes `job` only while the ticket is not in `reading`.
  struct Ticket {
    PendingDirectory job;
    double lastActivity = 0;  // seconds of `clock_` at the last sign of progress
    bool released = false;
  };

  /// Why the root itself failed.
  struct RootFailure {
    bool onlyInTheCloud = false;
    bool notAFolder = false;  // an unchecked root that is a file, a link or the like
    std::int32_t code = 0;    // the system error number when unreadable
  };

  /// An entry with two or more links.
  struct LinkedEntry {
    FileID fileID;
    std::int64_t bytes = 0;  // 0 for folders
    FileNode::Ptr node;      // null for a folded file
    bool isDirectory = false;
  };

  /// What one folder read produced.
  struct DirectoryOutcome {
    std::vector<PendingDirectory> subdirectories;
    /// The folder's new children: every subfolder node and every file that got a node,
    /// in listing order. A worker's list grows once and keeps its capacity from folder
    /// to folder; the commit hands the tree a copy cut to measure.
    FileNode::Children childNodes;
    /// The files' bytes and small files, and the children on their way into the node.
    TreeTotals::Listing listing;
    std::int64_t files = 0;
    std::int64_t hardLinksSkipped = 0;
    std::int64_t hardLinkBytesSkipped = 0;
    bool unreadable = false;
    bool onlyInTheCloud = false;
    std::int64_t unreadableEntries = 0;
    std::vector<LinkedEntry> linked;
    /// Entries of `linked` whose inode an earlier folder counts: the commit takes them out.
    std::vector<TreeTotals::Repeat> repeats;
    /// Every entry but the folders, in listing order: its inode and its node, if it got
    /// one. Noted only where the tree is kept live (ScanOptions::keptLive).
    std::vector<std::pair<std::uint64_t, const FileNode*>> listed;
    std::uint64_t listedDevice = 0;  ///< the device of every entry of `listed`
    /// The status of every file that got a node, in listing order, its node's address as
    /// its place. Kept only for a duplicate search (ScanOptions::keptForDuplicates).
    std::vector<ScannedFile> scanned;
    bool listedInFull = true;        ///< no entry but a folder was left out of `listed`
    /// Set when this folder is the root and it failed before anything of it was read;
    /// stored by the worker only if its folder was not given up meanwhile.
    std::optional<RootFailure> rootFailure;

    /// Empties the outcome for the next folder, keeping the lists' memory: a worker
    /// reuses one outcome for every folder it reads.
    void reset();
  };

  /// What one worker's folders listed, for the ledgers' ListedIDs, in their layout:
  /// filled without a lock, handed over once when the worker ends. A run whose tree is
  /// not kept live fills none.
  struct ListedBatch {
    struct Run {
      const FileNode* folder = nullptr;
      std::uint64_t children = 0;  // the folder's ListedIDs::childrenMark
      std::uint64_t device = 0;
      std::size_t start = 0, folded = 0, files = 0;  // in `words`
    };
    std::vector<std::uint64_t> words;
    std::vector<Run> runs;
  };

  /// A folder to scan: its settled path and its device. An `unchecked` root is a path
  /// not examined yet: the worker that opens it takes its device from the open folder,
  /// and where its last component is no folder itself (a link to one included) the root
  /// fails with `notAFolder`, so that an update's many new paths cost no status read
  /// each on the caller's thread.
  struct Root {
    std::string path;
    std::uint64_t device = 0;
    bool unchecked = false;
  };

  /// A run over `roots`, read together by one set of workers. A scan's root node is
  /// named by its whole path ("" for "/") and its nodes are cut from the node arena, for
  /// a tree that is dropped whole. A `measuring` run's roots are named by their last
  /// components and its nodes come from the heap: they join a tree kept live, whose
  /// memory must follow what it holds, not all it ever took in (NodeArena.h).
  ScanRun(std::vector<Root> roots, ScanOptions options, DiskScanner::ProgressCallback progress,
          DiskScanner::CancellationTest isCancelled, bool measuring = false);

  /// Reads the first root's folder on the calling thread, as a worker would, with no
  /// stall watch of its own: for a caller that bounds it itself. A run over one folder
  /// that lists no subfolder then needs no worker at all. Before `execute`, once.
  void readOne();

  /// Runs the scan on the calling thread; one result per root, in order, each holding
  /// whatever was committed below it: its node, bytes, ledger and stalled paths. The
  /// counters (folders, files, links skipped, ...) are the whole run's, in every result.
  /// Folders hard-linked into several roots are read in each, and a file with names
  /// under several roots counts in each of them, as separate scans would. Roots below
  /// which no linked file lies share one empty ledger. Starts no worker when readOne
  /// left nothing to read.
  std::vector<ScanResult> execute();

  /// Asks the caller's cancellation test. Once it has answered yes the answer stays yes
  /// for the rest of the run, so a run that dropped folders can only end as cancelled.
  bool cancelled();

  /// The failure of root number `root`, if a worker recorded one.
  std::optional<RootFailure> failedRoot(std::size_t root = 0);

  /// Reads one folder on a worker into `outcome`, which must be empty (never throws).
  /// `parent`, when given, is the open folder that lists it (let go once it is open).
  void scanDirectory(const PendingDirectory& folder, std::shared_ptr<const OpenFolder> parent, Ticket& ticket,
                     DirectoryOutcome& outcome);
  /// The user's own folder inside a volume Trash that refused to open, or nothing.
  std::optional<PendingDirectory> ownTrashFolder(const PendingDirectory& folder);
  /// Counts each hard-linked inode under its first settled name; later names become the
  /// outcome's repeats, which give their bytes (and, unless every file gets a node, their
  /// nodes) up when the folder is committed; the first names go to the ledger of the
  /// folder's root. Linear in the folder.
  void settleLinks(DirectoryOutcome& outcome, const PendingDirectory& folder);

  /// Whether a folder read failed because its contents are only in the cloud.
  static bool isOnlyInTheCloud(const DirectoryReaderError& error);


 private:
  /// How many folders the scans of this process may keep open for their subfolders.
  static std::int64_t openFoldersLimit();
  /// The folder at `path` opened for the unchecked roots it lists, within the bound of
  /// folders kept open; null where the bound is reached or it cannot be opened.
  std::shared_ptr<const OpenFolder> openForRoots(const std::string& path) const;
  /// Applies one listed entry; `path` holds the folder's path and "/" in its first
  /// `prefix` bytes, and is scratch beyond them.
  void applyEntry(const PendingDirectory& folder, std::size_t prefix, const DirectoryReader::Entry& entry,
                  DirectoryOutcome& outcome, std::string& path);
  /// Puts the roots on the stack of folders to read, once.
  void queueRoots();
  bool startWorker(std::int64_t number);
  /// Reads folders off the stack until none is left, or only one where `one`.
  bool workerLoop(bool one = false);
  /// A node of the run's tree: in the arena for a scan, on the heap for a measurement.
  FileNode::Ptr makeNode(std::string_view name, bool isDirectory, const FileNode::Ptr& parent) const;
  std::optional<PendingDirectory> takeWork();
  /// The ledger of root number `root`, made where there is none yet. Under its link lock.
  HardLinkLedger& ledgerOf(std::size_t root);
  /// Gives the roots that met no linked file one empty ledger, shared. Once the
  /// workers are done.
  void giveEveryRootALedger();
  /// The node of root number `root`, made once, by the thread that reads it (or, where
  /// none did, by the caller's at the end).
  FileNode::Ptr makeTop(std::size_t root);
  void commit(const FileNode::Ptr& node, DirectoryOutcome& outcome);
  void commitUnread(const FileNode::Ptr& node);
  /// Notes what the committed `folder` listed, when it listed everything, in `batch`.
  static void noteListing(const PendingDirectory& folder, const DirectoryOutcome& outcome, ListedBatch& batch);
  /// Moves the statuses of the folder's files into the worker's batch.
  static void keepScanned(const PendingDirectory& folder, DirectoryOutcome& outcome, ScannedFiles::Batch& batch);
  /// Hands every worker's notes to the ledgers of their roots.
  void keepListings();
  void mergeStatistics(const DirectoryOutcome& outcome);
  std::pair<std::int64_t, std::int64_t> releaseStalled();
  void closeUnread();
  void recordStalled(const PendingDirectory& folder);

  // What a run keeps of each root.
  struct RootState {
    Root root;
    const FileNode* node = nullptr;  // identity only; set with the node, before its folder is read
    std::shared_ptr<HardLinkLedger> ledger;  // made on first use (ledgerOf); under linkLockOf(root)
    std::vector<std::string> stalledPaths;  // under statsLock_
    std::optional<RootFailure> failure;     // under statsLock_
  };

  // Fixed after construction, except what RootState says.
  std::vector<RootState> roots_;
  class LedgerBlock;
  std::shared_ptr<LedgerBlock> ledgers_;  // of a run over several roots; each ledger made under its root's lock
  // Each root's node, set by the thread that makes it; read once the workers are done.
  std::vector<FileNode::Ptr> tops_;
  const ScanOptions options_;
  const DiskScanner::ProgressCallback progress_;
  const DiskScanner::CancellationTest isCancelled_;
  const Platform::MonotonicClock clock_;  // of the stall test (DiskScannerHooks)
  const bool measuring_;
  bool queued_ = false;  // the roots are on the stack; used by one thread at a time
  const std::int64_t openFoldersLimit_ = openFoldersLimit();

  std::atomic<bool> cancelled_{false};
  std::counting_semaphore<> finished_{0};

  Platform::Mutex workLock_;
  Platform::ConditionVariable workCondition_;  // waits on workLock_
  std::vector<PendingDirectory> pending_ KELVRA_GUARDED_BY(workLock_);
  std::int64_t activeWorkers_ KELVRA_GUARDED_BY(workLock_) = 0;

  // Guards every node of the tree once its folder is committed. Not annotated: it guards
  // FileNode's fields, which a lock of one run cannot name (TreeAccess guards them later).
  Platform::Mutex treeLock_;

  // Each root's link state (its ledger) is guarded by one of these: a run over thousands
  // of new folders would otherwise have its workers queue behind one another's ledgers
  // as they grow, page by page.
  std::array<Platform::Mutex, 16> linkLocks_;
  Platform::Mutex& linkLockOf(std::size_t root) { return linkLocks_[root % linkLocks_.size()]; }

  Platform::Mutex listedLock_;
  std::vector<ListedBatch> listedBatches_ KELVRA_GUARDED_BY(listedLock_);
  std::vector<ScannedFiles::Batch> scannedBatches_ KELVRA_GUARDED_BY(listedLock_);

  Platform::Mutex statsLock_;
  std::int64_t directoryCount_ KELVRA_GUARDED_BY(statsLock_) = 0;
  std::int64_t fileCount_ KELVRA_GUARDED_BY(statsLock_) = 0;
  std::int64_t byteCount_ KELVRA_GUARDED_BY(statsLock_) = 0;
  std::int64_t hardLinksSkipped_ KELVRA_GUARDED_BY(statsLock_) = 0;
  std::int64_t hardLinkBytesSkipped_ KELVRA_GUARDED_BY(statsLock_) = 0;
  std::int64_t unreadableDirectories_ KELVRA_GUARDED_BY(statsLock_) = 0;
  std::int64_t unreadableEntries_ KELVRA_GUARDED_BY(statsLock_) = 0;
  std::int64_t cloudOnlyDirectories_ KELVRA_GUARDED_BY(statsLock_) = 0;
  double lastProgressReport_ KELVRA_GUARDED_BY(statsLock_) = 0;

  Platform::Mutex ticketLock_;
  std::vector<std::shared_ptr<Ticket>> reading_ KELVRA_GUARDED_BY(ticketLock_);
  std::int64_t stuckWorkers_ KELVRA_GUARDED_BY(ticketLock_) = 0;
};

}  // namespace DiskScanKit
