#pragma once
// Turns a folder into a tree of FileNodes carrying allocated bytes, read by a pool of
// named worker threads. The calling thread supervises: it gives up folders whose read
// stalls, starts replacement workers within a cap, and assembles the result.
#include <cstdint>
#include <functional>
#include <string>

#include "diskscan/DiskScanError.h"
#include "diskscan/ScanOptions.h"
#include "diskscan/ScanProgress.h"
#include "diskscan/ScanResult.h"

namespace DiskScanKit {

/// Stateless: any number of scans may run on one instance at once, from any threads.
class DiskScanner {
 public:
  using ProgressCallback = std::function<void(const ScanProgress&)>;
  using CancellationTest = std::function<bool()>;

  /// Full name of the worker threads, followed by their number (the OS keeps 15 bytes).
  static constexpr const char* workerThreadName = "DiskScanner.worker.";
  /// Stack of each worker thread.
  static constexpr std::size_t workerStackSize = 0x80000;

  DiskScanner() = default;

  /// Scans `root` on the calling thread and returns when the run has ended. Throws
  /// DiskScanError when the root cannot be scanned or the scan was cancelled (once the
  /// cancellation test has answered yes, the scan ends as cancelled). `progress`
  /// (optional) is called with no lock held, at most every `options.progressInterval`
  /// seconds; `isCancelled` (optional) is called while the scan's work lock is held.
  /// Neither may call back into the scan. Workers that were given up may still call
  /// `options.afterReading` after this returns. A worker (or replacement) that the
  /// system refuses to start is left out and the scan goes on with the others; with none
  /// at all, it ends as a scan with a worker count of 0 does: the root is unread and its
  /// path is in `stalledPaths`.
  ScanResult scan(const std::string& root, const ScanOptions& options, ProgressCallback progress = {},
                  CancellationTest isCancelled = {}) const;

  /// The allocated bytes of `path`: a file's blocks x 512, a folder's scanned total
  /// (links not followed, devices not crossed). 0 when it cannot be measured.
  std::int64_t allocatedSize(const std::string& path) const;

  /// The root as a scan uses it: "~" expanded, made absolute against the current
  /// folder, "." components and repeated or trailing separators dropped; a path with
  /// ".." is resolved through realpath when that succeeds. An empty path stays empty.
  static std::string normalizedRoot(const std::string& path);
};

}  // namespace DiskScanKit
