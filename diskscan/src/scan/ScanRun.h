#pragma once
// One scan: the state shared by the supervising caller's thread and every worker.
// Private to DiskScanner. Lock order: none; no lock is held while another is taken.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <unordered_set>
#include <vector>

#include "diskscan/DiskScanner.h"
#include "diskscan/DirectoryReader.h"
#include "diskscan/DirectoryReaderError.h"
#include "diskscan/FileNode.h"
#include "diskscan/HardLinkLedger.h"
#include "diskscan/ScanOptions.h"
#include "diskscan/ScanResult.h"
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
    FileNode::Ptr node;
    std::shared_ptr<const OpenFolder> parent;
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
    std::int32_t code = 0;  // the system error number when unreadable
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
    /// Set when this folder is the root and it failed before anything of it was read;
    /// stored by the worker only if its folder was not given up meanwhile.
    std::optional<RootFailure> rootFailure;

    /// Empties the outcome for the next folder, keeping the lists' memory: a worker
    /// reuses one outcome for every folder it reads.
    void reset();
  };

  ScanRun(std::string rootPath, std::uint64_t rootDevice, ScanOptions options, DiskScanner::ProgressCallback progress,
          DiskScanner::CancellationTest isCancelled);

  /// Runs the scan on the calling thread; the result holds whatever was committed.
  ScanResult execute();

  /// Asks the caller's cancellation test. Once it has answered yes the answer stays yes
  /// for the rest of the run, so a run that dropped folders can only end as cancelled.
  bool cancelled();

  /// The root's failure, if a worker recorded one.
  std::optional<RootFailure> failedRoot();

  /// Reads one folder on a worker into `outcome`, which must be empty (never throws).
  /// `parent`, when given, is the open folder that lists it (let go once it is open).
  void scanDirectory(const PendingDirectory& folder, std::shared_ptr<const OpenFolder> parent, Ticket& ticket,
                     DirectoryOutcome& outcome);
  /// The user's own folder inside a volume Trash that refused to open, or nothing.
  std::optional<PendingDirectory> ownTrashFolder(const PendingDirectory& folder);
  /// Counts each hard-linked inode under its first settled name; later names become the
  /// outcome's repeats, which give their bytes (and, unless every file gets a node, their
  /// nodes) up when the folder is committed. Linear in the folder.
  void settleLinks(DirectoryOutcome& outcome, const FileNode::Ptr& folder);

  /// Whether a folder read failed because its contents are only in the cloud.
  static bool isOnlyInTheCloud(const DirectoryReaderError& error);


 private:
  /// How many folders the scans of this process may keep open for their subfolders.
  static std::int64_t openFoldersLimit();
  /// Applies one listed entry; `path` holds the folder's path and "/" in its first
  /// `prefix` bytes, and is scratch beyond them.
  void applyEntry(const PendingDirectory& folder, std::size_t prefix, const DirectoryReader::Entry& entry,
                  DirectoryOutcome& outcome, std::string& path);
  bool startWorker(std::int64_t number);
  bool workerLoop();
  std::optional<PendingDirectory> takeWork();
  void commit(const FileNode::Ptr& node, DirectoryOutcome& outcome);
  void commitUnread(const FileNode::Ptr& node);
  void mergeStatistics(const DirectoryOutcome& outcome);
  std::pair<std::int64_t, std::int64_t> releaseStalled();
  void closeUnread();
  void recordStalled(const std::string& path);

  // Fixed after construction.
  const std::string rootPath_;
  const std::uint64_t rootDevice_;
  const ScanOptions options_;
  const DiskScanner::ProgressCallback progress_;
  const DiskScanner::CancellationTest isCancelled_;
  const Platform::MonotonicClock clock_;  // of the stall test (DiskScannerHooks)
  const FileNode* rootNode_ = nullptr;  // identity only; set before the workers start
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

  Platform::Mutex linkLock_;
  std::unordered_set<FileID> seenLinkedFiles_ KELVRA_GUARDED_BY(linkLock_);
  const std::shared_ptr<HardLinkLedger> ledger_;  // used under linkLock_ while the run goes on

  Platform::Mutex statsLock_;
  std::int64_t directoryCount_ KELVRA_GUARDED_BY(statsLock_) = 0;
  std::int64_t fileCount_ KELVRA_GUARDED_BY(statsLock_) = 0;
  std::int64_t byteCount_ KELVRA_GUARDED_BY(statsLock_) = 0;
  std::int64_t hardLinksSkipped_ KELVRA_GUARDED_BY(statsLock_) = 0;
  std::int64_t hardLinkBytesSkipped_ KELVRA_GUARDED_BY(statsLock_) = 0;
  std::int64_t unreadableDirectories_ KELVRA_GUARDED_BY(statsLock_) = 0;
  std::int64_t unreadableEntries_ KELVRA_GUARDED_BY(statsLock_) = 0;
  std::int64_t cloudOnlyDirectories_ KELVRA_GUARDED_BY(statsLock_) = 0;
  std::vector<std::string> stalledPaths_ KELVRA_GUARDED_BY(statsLock_);
  double lastProgressReport_ KELVRA_GUARDED_BY(statsLock_) = 0;
  std::optional<RootFailure> failedRoot_ KELVRA_GUARDED_BY(statsLock_);

  Platform::Mutex ticketLock_;
  std::vector<std::shared_ptr<Ticket>> reading_ KELVRA_GUARDED_BY(ticketLock_);
  std::int64_t stuckWorkers_ KELVRA_GUARDED_BY(ticketLock_) = 0;
};

}  // namespace DiskScanKit
