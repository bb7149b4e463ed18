#pragma once
// Finds files with identical contents among the paths its caller gives, in three stages
// each cheaper per file than the next: sizes, a sample digest (head and tail of a large
// file, the whole of a small one), and full digests of the files whose samples match.
// Every file of a group has had its own bytes read, clones too (their block-sharing
// facts only count what a removal frees). Hard links are one file with several names; a
// volume that goes away stops the run with a record of the lost disk.
//
// A finder keeps no run state: calls of `find` may overlap. Each run blocks its caller
// and has ended all its worker threads when it returns. Nothing throws, not even when
// the system refuses to start a thread: the work of a worker that cannot start is done
// by the others, or by the calling thread when none could start, and the report is the
// one that enough threads would have given.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "diskscan/DuplicateReport.h"
#include "diskscan/FileNode.h"
#include "diskscan/ScannedFiles.h"
#include "diskscan/VolumeWatch.h"

namespace DiskScanKit {

class DuplicateFinder {
 public:
  /// A file that a recheck took out of its group, and why.
  struct Dropped {
    std::string path;
    /// The errno that kept it from being looked at or read; 0 when it is there but no
    /// longer holds the group's contents (another file, a new size, other bytes, or
    /// bytes that changed while they were read).
    int error = 0;
    friend bool operator==(const Dropped&, const Dropped&) = default;
  };

  /// A report checked against the disk again.
  struct Recheck {
    DuplicateReport report;
    std::vector<std::string> reread;     ///< files read again in full
    std::vector<std::string> unreached;  ///< files that cannot be looked at, kept as they were
    /// Files left out of their groups: first those that failed or changed when looked
    /// at, in report order, then those that failed or differed when read again.
    std::vector<Dropped> dropped;
  };

  /// The largest sample: each worker reads a sample into a buffer of its size, so a
  /// larger one would only exhaust memory (and its double overflow). A file is then
  /// sampled where a larger sample would have read it whole; the groups are the same.
  static constexpr std::int64_t largestSampleBytes = std::int64_t{64} << 20;

  /// Numbers below 1 are raised to 1; `sampleBytes` above `largestSampleBytes` is lowered
  /// to it.
  DuplicateFinder(std::int64_t minimumBytes, std::int64_t sampleBytes, std::int64_t workerCount, std::string home);

  std::int64_t minimumBytes() const { return minimumBytes_; }
  std::int64_t sampleBytes() const { return sampleBytes_; }
  std::int64_t workerCount() const { return workerCount_; }
  const std::string& home() const { return home_; }

  /// The probe of each run's volume watch; the live one at first.
  VolumeWatch::Probe volumeProbe = VolumeWatch::Probe::live();

  /// The processors this process may use, clamped to 1...4.
  static std::int64_t defaultWorkerCount();

  /// One run over `paths`. `root` is the folder they were taken from: when its volume is
  /// gone the run ends at once, and every folder below it is opened from the one above
  /// with no link followed, so a path that now leads through a link is unreadable (the
  /// report keeps the root for its recheck); without a root a path is walked as a path.
  /// `progress` (may be empty) is called on whichever thread reports, one call at a
  /// time; `isCancelled` (may be empty) from every worker. Stages run on up to
  /// `workerCount` threads named "DuplicateFinder.worker." and a number, fewer (down to
  /// the calling thread alone) when the system refuses threads.
  DuplicateReport find(const std::vector<std::string>& paths, const std::optional<std::string>& root,
                       const std::function<void(const DuplicateScanProgress&)>& progress,
                       const std::function<bool()>& isCancelled) const;

  /// One run over the files of a scanned tree below `node` (or the node itself when it is
  /// a file) that candidatePaths(node, minimumBytes(), home()) names, the node's path
  /// being the root: the report that `find` of those paths gives. The files are measured
  /// folder by folder, each folder opened once below the node's folder with no link
  /// followed, and no path is written out but those of the report. The tree's read access
  /// is held while its folders are listed, as candidatePaths holds it.
  DuplicateReport find(const FileNode& node, const std::function<void(const DuplicateScanProgress&)>& progress,
                       const std::function<bool()>& isCancelled) const;
  /// As `find` of `node`, measuring each file that `scanned` holds (the scan's records of
  /// the tree, ScanResult::scannedFiles, given up to the run, which frees them as it takes
  /// them in) as the scan saw it, instead of looking at it by name again; a file they do
  /// not hold is looked at by name. Every read still checks the file against that status.
  DuplicateReport find(const FileNode& node, ScannedFiles scanned,
                       const std::function<void(const DuplicateScanProgress&)>& progress,
                       const std::function<bool()>& isCancelled) const;

  /// Checks `report` against the disk before anything is removed: rereads only the files
  /// that no longer look as they did when hashed, and every file on a file system whose
  /// times may hide writes through a mapping (`DuplicateFile::mayHideMappedWrites`),
  /// keeps in each group the files that
  /// still have its contents, keeps as they were the files whose volume cannot be
  /// reached, and says why it dropped each of the others. With a root, every name it
  /// keeps leads, from the root, to the very file it compared, with no link followed
  /// (else ELOOP), no way above the root, no name outside it and no mount crossed but
  /// those below the root as the search began, each at its own point and while that very
  /// mount is there (else EXDEV); once files were read again, every kept name is looked up afresh,
  /// so a folder swapped meanwhile leads nowhere, and a file unlinked while it was read
  /// again is dropped with ENOENT. Cancelled (`isCancelled` may be
  /// empty), it answers the old report marked cancelled. Reads on one thread of its own
  /// ("DuplicateFinder.recheck") while the caller waits, or on the calling thread when
  /// the system refuses that thread.
  Recheck recheck(const DuplicateReport& report, const std::function<bool()>& isCancelled) const;

  /// Whether a failure with `error` to look at `path` may be its volume's rather than the
  /// file's: a device error, or a missing path below /Volumes whose volume was not
  /// mounted before, is not now, or was remounted differently.
  static bool cannotLook(const std::string& path, int error, const std::vector<StorageSharing::Mount>& before,
                         const std::vector<StorageSharing::Mount>& after);

  /// Whether a duplicate search of `rootPath` can find anything under the never-scan
  /// rules of `home`.
  static bool looksInside(const std::string& rootPath, const std::string& home);

  /// The paths of the files of a scanned tree below `node` (or the node itself when it is
  /// a file) that a search should measure: at least `minimumBytes` (raised to 1) or of no
  /// bytes in the tree (the scan counts a file with several names by the one it met
  /// first, and every name takes part), not hidden, and outside the never-scan places of
  /// `home`. Holds the tree's read access
  /// while it walks, letting waiting edits through every 4,096 folders.
  static std::vector<std::string> candidatePaths(const FileNode& node, std::int64_t minimumBytes,
                                                 const std::string& home);

 private:
  DuplicateReport findInTree(const FileNode& node, ScannedFiles* scanned,
                             const std::function<void(const DuplicateScanProgress&)>& progress,
                             const std::function<bool()>& isCancelled) const;

  std::int64_t minimumBytes_;
  std::int64_t sampleBytes_;
  std::int64_t workerCount_;
  std::string home_;
};

}  // namespace DiskScanKit
