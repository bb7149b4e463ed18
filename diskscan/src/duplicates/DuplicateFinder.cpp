/*
 * Runs a search for files with equal contents, from a list of paths or from a scanned tree. The
 * constructor forces the settings into range. Each search hands this finder to a DuplicateRun of
 * its own and returns that run's report. Tree searches meet in findInTree, which sends a folder to
 * the run whole and turns a single file into a path list.
 */
#include "diskscan/DuplicateFinder.h"

#include <algorithm>

#include "duplicates/DuplicateRun.h"
#include "diskscan/TreeAccess.h"
#include "platform/System.h"

namespace DiskScanKit {

// Out-of-range settings are pulled to the nearest bound, not refused: a minimumBytes of 0 becomes
// 1, so empty files stay below the minimum, and a workerCount of -2 becomes 1.
DuplicateFinder::DuplicateFinder(std::int64_t minimumBytes, std::int64_t sampleBytes, std::int64_t workerCount,
                                 std::string home)
    : minimumBytes_(std::max<std::int64_t>(minimumBytes, 1)),
      sampleBytes_(std::clamp<std::int64_t>(sampleBytes, 1, largestSampleBytes)),
      workerCount_(std::max<std::int64_t>(workerCount, 1)),
      home_(std::move(home)) {}

std::int64_t DuplicateFinder::defaultWorkerCount() {
  return std::clamp<std::int64_t>(Platform::usableProcessorCount(), 1, 4);
}

DuplicateReport DuplicateFinder::find(const std::vector<std::string>& paths, const std::optional<std::string>& root,
                                      const std::function<void(const DuplicateScanProgress&)>& progress,
                                      const std::function<bool()>& isCancelled) const {
  DuplicateRun run(*this, root, progress, isCancelled);
  return run.execute(paths);
}

DuplicateReport DuplicateFinder::find(const FileNode& node,
                                      const std::function<void(const DuplicateScanProgress&)>& progress,
                                      const std::function<bool()>& isCancelled) const {
  return findInTree(node, nullptr, progress, isCancelled);
}

DuplicateReport DuplicateFinder::find(const FileNode& node, ScannedFiles scanned,
                                      const std::function<void(const DuplicateScanProgress&)>& progress,
                                      const std::function<bool()>& isCancelled) const {
  // The pointer leads to this call's own parameter, so it is good only until findInTree returns.
  return findInTree(node, &scanned, progress, isCancelled);
}

DuplicateReport DuplicateFinder::findInTree(const FileNode& node, ScannedFiles* scanned,
                                            const std::function<void(const DuplicateScanProgress&)>& progress,
                                            const std::function<bool()>& isCancelled) const {
  // Path and kind are taken in one walk, so both describe the node at the same visit.
  const auto [root, isFolder] =
      TreeAccess::shared().walk([&] { return std::pair(std::optional<std::string>(node.path()), node.isDirectory()); });
  // The list holds at most one path here, and none when the file is too small or excluded.
  if (!isFolder) return find(candidatePaths(node, minimumBytes_, home_), root, progress, isCancelled);
  DuplicateRun run(*this, root, progress, isCancelled);
  return run.execute(node, scanned);
}

}  // namespace DiskScanKit
