#pragma once
// The settings a caller passes to a scan. A plain value: copy it freely; it holds no lock.
#include <cstdint>
#include <functional>
#include <set>
#include <string>

namespace DiskScanKit {

struct ScanOptions {
  /// A set of texts that can be searched with a std::string_view without a copy.
  using TextSet = std::set<std::string, std::less<>>;
  /// A callback given a folder's path.
  using PathCallback = std::function<void(const std::string&)>;

  /// Number of worker threads a scan starts; never below 1 once constructed.
  std::int64_t workerCount;
  /// Bytes of the buffer each folder read allocates for its bulk reads.
  std::int64_t bufferSize;
  /// Whether the names of non-folder entries are kept (folder names always are).
  bool retainFileNames;
  /// Whether the scan enters folders on other devices and mount points.
  bool crossDeviceBoundaries;
  /// A non-folder entry of at least this many allocated bytes gets a node of its own;
  /// smaller ones are folded into their folder's small-file totals. Negative folds every
  /// file; 0 gives every file a node.
  std::int64_t fileNodeThreshold;
  /// Absolute paths of folders that are never entered.
  TextSet skippedPaths;
  /// Folder names (last component) that are never entered.
  TextSet skippedNames;
  /// Least wall-clock seconds between two progress reports.
  double progressInterval;
  /// A folder whose read shows no progress for this many seconds is given up.
  double stallTimeout;
  /// Called on the thread that reads a folder (a worker, or the bounded read that
  /// measures a single path, FileNode::measure) with its path before it is opened.
  PathCallback beforeReading;
  /// Called on the thread that read a folder with its path after its read has ended,
  /// whatever the outcome (possibly after the scan returned, for a folder given up).
  PathCallback afterReading;
  /// Whether the tree will be kept current by live updates (FileNode's refresh, attach,
  /// splice, recount). The scan then keeps, with the tree's ledger, the file ids each
  /// folder listed (up to 16 bytes a file), which the updates' search for other names of
  /// hard-linked files reads instead of the disk, and which files it met under several
  /// names. Without it a scan keeps nothing of the kind, and a tree kept current all the
  /// same gets the same answers, only slower: its first such search reads its folders on
  /// disk, and a file whose counting name leaves is looked for under other names whether
  /// it had any or not. A measurement (FileNode::measure) keeps what its folders listed
  /// under the same setting, for the tree it joins. False unless set.
  bool keptLive;
  /// Whether the scan keeps, for a duplicate search of its tree right after it, the
  /// status it read of each file it gave a node (ScanResult::scannedFiles, 48 bytes a
  /// file until the search takes them), so that the search need not read them again.
  /// False unless set.
  bool keptForDuplicates;

  /// The settings by name, for call sites that read better with designated initialisers:
  /// `ScanOptions({.workerCount = 2, .fileNodeThreshold = -1})`. Unnamed ones take the
  /// defaults below, those of a whole-disk scan.
  struct Fields {
    std::int64_t workerCount = defaultWorkerCount();
    std::int64_t bufferSize = 131072;
    bool retainFileNames = true;
    bool crossDeviceBoundaries = false;
    std::int64_t fileNodeThreshold = 0;
    TextSet skippedPaths = defaultSkippedPaths();
    TextSet skippedNames = defaultSkippedNames();
    double progressInterval = 0.1;
    double stallTimeout = 30;
    bool keptLive = false;
    bool keptForDuplicates = false;
  };

  /// Stores every setting as given, except that a worker count below 2 is stored as 1.
  /// Both callbacks start absent. Settings are passed by name, so that two of one type
  /// (the worker count and the threshold, the two sets) cannot trade places unseen.
  explicit ScanOptions(Fields fields);

  /// The active processor count clamped to 2...8; worked out on every call.
  static std::int64_t defaultWorkerCount();
  /// The 7 folders a scan never enters by default (built once, safe from any thread).
  static const TextSet& defaultSkippedPaths();
  /// The 5 folder names a scan never enters by default (built once, safe from any thread).
  static const TextSet& defaultSkippedNames();

  /// A copy whose skipped names no longer hold ".Trashes", so that volume Trash folders
  /// are read too; everything else unchanged.
  ScanOptions includingVolumeTrash() const;
};

}  // namespace DiskScanKit
