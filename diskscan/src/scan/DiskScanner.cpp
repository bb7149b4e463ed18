/*
 * Checks and normalises a root path, runs one ScanRun over it and turns the run's outcome into a
 * result or a thrown DiskScanError. The root must be a folder or a link to one, and it is checked
 * before any worker starts. Measuring a folder's size goes through the same scan with lighter
 * options and reports failure as zero.
 */
#include "diskscan/DiskScanner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "scan/ScanRun.h"
#include "platform/PathText.h"

namespace DiskScanKit {

namespace {

std::string currentFolder() {
  std::vector<char> buffer(PATH_MAX);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    // Only ERANGE means the buffer was too small and is worth a retry at twice the size; any other
    // failure falls back to "/".
    if (errno != ERANGE) return "/";
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

std::optional<std::string> realPath(const std::string& path) {
  // With a null buffer realpath allocates the result itself, so it has to go back through free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

}  // namespace

// Gives an absolute path without empty or "." pieces: "/a//b/./c/" becomes "/a/b/c", and "/" alone
// stays "/". An empty path is returned as it is, and scan then fails on it as not found.
std::string DiskScanner::normalizedRoot(const std::string& path) {
  if (path.empty()) return path;
  std::string expanded = Platform::PathText::expandingTildeInPath(path);
  if (expanded.front() != '/') expanded = Platform::PathText::appendingPathComponent(currentFolder(), expanded);
  std::string joined;
  bool climbs = false;
  for (std::size_t at = 0; at < expanded.size();) {
    std::size_t end = expanded.find('/', at);
    if (end == std::string::npos) end = expanded.size();
    const std::string_view component(expanded.data() + at, end - at);
    at = end + 1;
    if (component.empty() || component == ".") continue;
    // Dropping ".." together with the piece before it would be wrong when that piece is a link, so
    // the file system resolves such paths. If it can't, the joined path keeps its "..".
    if (component == "..") climbs = true;
    joined += '/';
    joined += component;
  }
  if (climbs)
    if (std::optional<std::string> resolved = realPath(expanded)) return *resolved;
  return joined.empty() ? "/" : joined;
}

ScanResult DiskScanner::scan(const std::string& rootPath, const ScanOptions& options, ProgressCallback progress,
                             CancellationTest isCancelled) const {
  std::string root = normalizedRoot(rootPath);
  struct stat status;
  if (::lstat(root.c_str(), &status) != 0) throw DiskScanError::rootNotFound(root);
  if (S_ISLNK(status.st_mode)) {
    // A link whose target cannot be reached (dangling, or a loop) is nothing to scan.
    std::optional<std::string> resolved = realPath(root);
    // stat refills status from the link's target, so the folder test and the device number below
    // describe the target and not the link.
    if (!resolved || ::stat(resolved->c_str(), &status) != 0) throw DiskScanError::rootNotFound(root);
    root = std::move(*resolved);
  }
  if (!S_ISDIR(status.st_mode)) throw DiskScanError::rootNotADirectory(root);

  // Held by a shared pointer because each worker thread takes its own share, and a worker given up
  // as stalled may outlive this call.
  auto run = std::make_shared<ScanRun>(std::vector<ScanRun::Root>{{root, static_cast<std::uint64_t>(status.st_dev)}},
                                       options, std::move(progress), std::move(isCancelled));
  ScanResult result = std::move(run->execute().front());
  // Tested before the root's failure, since a cancelled run still returns a tree, only an
  // incomplete one. The caller's test may be asked once more here, so a late cancel also discards
  // a finished scan.
  if (run->cancelled()) throw DiskScanError::cancelled();
  if (std::optional<ScanRun::RootFailure> failure = run->failedRoot()) {
    if (failure->onlyInTheCloud) throw DiskScanError::rootOnlyInTheCloud(root);
    throw DiskScanError::rootUnreadable(root, failure->code);
  }
  return result;
}

std::int64_t DiskScanner::allocatedSize(const std::string& path) const {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) return 0;
  // st_blocks counts units of 512 bytes, so 8 blocks give 4096. A link is measured itself, not its
  // target.
  if (!S_ISDIR(status.st_mode)) return static_cast<std::int64_t>(status.st_blocks) * 512;
  const ScanOptions options(
      {.workerCount = 2, .retainFileNames = false, .fileNodeThreshold = std::numeric_limits<std::int64_t>::max()});
  try {
    return scan(path, options).bytes;
  } catch (const DiskScanError&) {
    // Zero therefore stands for a failed scan as well as for an empty folder.
    return 0;
  }
}

}  // namespace DiskScanKit
