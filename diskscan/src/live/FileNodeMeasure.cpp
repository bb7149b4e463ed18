// Measuring paths into detached subtrees: a file by its status, folders by one scan run
// over them all.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <string_view>

#include "live/LiveUpdate.h"
#include "scan/ScanRun.h"
#include "tree/FoldedIDs.h"
#include "tree/TreeTotals.h"
#include "diskscan/DiskScanner.h"
#include "diskscan/DownloadsDeclined.h"
#include "diskscan/FileNode.h"
#include "diskscan/HardLinkLedger.h"
#include "diskscan/ScanOptions.h"
#include "diskscan/StallWatch.h"
#include "platform/FileDescriptor.h"
#include "platform/PathByID.h"
#include "platform/PathText.h"

namespace DiskScanKit {
namespace {

// A file's measurement: its own allocated bytes, and its other names when it has several.
FileNode::Measured measuredFile(const std::string& path, const struct stat& item) {
  FileNode::Measured measurement;
  measurement.node = std::make_shared<FileNode>(Platform::PathText::lastPathComponent(path), false);
  measurement.node->setTotalBytes(static_cast<std::int64_t>(item.st_blocks) * 512);
  measurement.links = std::make_shared<HardLinkLedger>();
  if (item.st_nlink > 1) {
    const FileID id{static_cast<std::uint64_t>(item.st_dev), static_cast<std::uint64_t>(item.st_ino)};
    measurement.links->take(id, {measurement.node, false, measurement.node->totalBytes(), false});
    measurement.otherNames = LiveUpdate::otherNames(*measurement.links, path);
  }
  return measurement;
}

// The status of each path, without following a final link: one bounded read for the
// paths of each folder (an update's new entries mostly share one), each looked up in
// the folder opened once rather than walked from "/", absent where it failed or did not
// come back in time.
std::vector<std::optional<struct stat>> statuses(const std::vector<std::string>& paths, double stallTimeout) {
  std::vector<std::optional<struct stat>> found(paths.size());
  std::map<std::string, std::vector<std::size_t>> byFolder;
  for (std::size_t at = 0; at < paths.size(); ++at) {
    byFolder[Platform::PathText::deletingLastPathComponent(paths[at])].push_back(at);
  }
  for (const auto& [folder, indices] : byFolder) {
    std::vector<std::string> group;
    group.reserve(indices.size());
    for (const std::size_t at : indices) group.push_back(paths[at]);
    const std::string first = group.front();
    auto read = StallWatch::bounded(stallTimeout, first, [folder = folder, group = std::move(group)] {
      std::vector<std::optional<struct stat>> items(group.size());
      const Platform::FileDescriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      for (std::size_t at = 0; at < group.size(); ++at) {
        const std::string& path = group[at];
        struct stat item;
        // A path that ends in "/" (or names no entry of its folder) is read whole, as given.
        const std::string name = Platform::PathText::lastPathComponent(path);
        const bool inFolder = opened.get() >= 0 && !path.ends_with('/') && name != "." && name != ".." &&
                              path.size() > name.size() && path.ends_with(name);
        const int status = inFolder ? ::fstatat(opened.get(), name.c_str(), &item, AT_SYMLINK_NOFOLLOW)
                                    : ::lstat(path.c_str(), &item);
        if (status == 0) items[at] = item;
      }
      return items;
    });
    if (!read) continue;
    for (std::size_t at = 0; at < indices.size(); ++at) found[indices[at]] = (*read)[at];
  }
  return found;
}

// Whether `path` is absolute and in the form DiskScanner::normalizedRoot gives it already:
// no empty, "." or ".." component, and no "/" at its end.
bool isSettled(std::string_view path) {
  if (path.size() < 2 || path.front() != '/' || path.back() == '/') return false;
  for (std::size_t at = 1; at <= path.size();) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return false;
    at = end + 1;
  }
  return true;
}

// The measurement of a root of a finished run, or absent where the root could not be
// read at all, as its scan would throw.
std::optional<FileNode::Measured> measuredFolder(ScanRun& run, std::size_t root, ScanResult& scanned) {
  if (run.failedRoot(root)) return std::nullopt;
  FileNode::Measured measurement;
  measurement.node = std::move(scanned.root);
  measurement.links = std::move(scanned.links);
  measurement.stalledPaths = std::move(scanned.stalledPaths);
  // The volume was examined when the folder was opened.
  if (measurement.links->count() > 0) measurement.otherNames = LiveUpdate::otherNames(*measurement.links);
  return measurement;
}

// One path measured on its own. Its status and, for a folder, the folder's own listing
// are one bounded read; workers start only for the subfolders that lists. One new small
// folder then costs that read and no thread besides, which an update that meets one new
// folder at a time would otherwise pay a run of workers for.
std::optional<FileNode::Measured> measuredAlone(const std::string& path, const ScanOptions& options) {
  struct Found {
    struct stat item;
    std::shared_ptr<ScanRun> run;  // a folder's, its top read
  };
  std::optional<std::optional<Found>> read =
      StallWatch::bounded(options.stallTimeout, path, [path, options]() -> std::optional<Found> {
        Found found;
        if (::lstat(path.c_str(), &found.item) != 0) return std::nullopt;
        if (!S_ISDIR(found.item.st_mode)) return found;
        const ScanRun::Root root{DiskScanner::normalizedRoot(path), static_cast<std::uint64_t>(found.item.st_dev)};
        found.run = std::make_shared<ScanRun>(std::vector<ScanRun::Root>{root}, options, DiskScanner::ProgressCallback(),
                                              DiskScanner::CancellationTest(), true);
        DownloadsDeclined::around([&found] { found.run->readOne(); });
        return found;
      });
  if (!read || !*read) return std::nullopt;
  Found& found = **read;
  if (!found.run) return measuredFile(path, found.item);
  std::vector<ScanResult> scanned = found.run->execute();
  return measuredFolder(*found.run, 0, scanned.front());
}

}  // namespace

std::optional<FileNode::Measured> FileNode::measure(const std::string& path, const DiskScanner& /*scanner*/,
                                                    const ScanOptions& options) {
  return measuredAlone(path, options);
}

std::vector<std::optional<FileNode::Measured>> FileNode::measure(const std::vector<std::string>& paths,
                                                                 const DiskScanner& /*scanner*/,
                                                                 const ScanOptions& options, const Ptr& /*near*/) {
  std::vector<std::optional<Measured>> measurements(paths.size());
  if (paths.size() == 1) {
    measurements.front() = measuredAlone(paths.front(), options);
    return measurements;
  }
  // A settled path is tried as a folder at once, by the run's workers, which take its
  // device from the open folder: an update's thousands of new folders then cost no
  // status read each on this thread. A path that is relative, holds "." or "..", or
  // ends in "/" (which follows a final link), is examined first, as given.
  std::vector<std::size_t> examined;
  std::vector<ScanRun::Root> roots;
  std::vector<std::size_t> folders;  // the index of each root's path
  roots.reserve(paths.size());
  folders.reserve(paths.size());
  // The roots go in the order of their paths: what the run keeps of each (its ledger, its
  // nodes) then lies in the order in which a caller that takes the measurements in by
  // name meets it, rather than scattered, which costs a cache miss at every turn.
  std::vector<std::size_t> order(paths.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&paths](std::size_t a, std::size_t b) { return paths[a] < paths[b]; });
  for (const std::size_t at : order) {
    if (!isSettled(paths[at])) {
      examined.push_back(at);
      continue;
    }
    roots.push_back({paths[at], 0, true});
    folders.push_back(at);
  }
  const auto statusesOf = [&](const std::vector<std::size_t>& indices) {
    std::vector<std::string> some;
    some.reserve(indices.size());
    for (const std::size_t at : indices) some.push_back(paths[at]);
    return statuses(some, options.stallTimeout);
  };
  const std::vector<std::optional<struct stat>> items = statusesOf(examined);
  for (std::size_t index = 0; index < examined.size(); ++index) {
    const std::size_t at = examined[index];
    if (!items[index]) continue;
    if (!S_ISDIR(items[index]->st_mode)) {
      measurements[at] = measuredFile(paths[at], *items[index]);
      continue;
    }
    roots.push_back({DiskScanner::normalizedRoot(paths[at]), static_cast<std::uint64_t>(items[index]->st_dev)});
    folders.push_back(at);
  }
  if (roots.empty()) return measurements;

  const auto run = std::make_shared<ScanRun>(std::move(roots), options, DiskScanner::ProgressCallback(),
                                             DiskScanner::CancellationTest(), true);
  std::vector<ScanResult> scanned = run->execute();
  std::vector<std::size_t> files;  // paths the run found to be no folder
  for (std::size_t root = 0; root < scanned.size(); ++root) {
    const std::optional<ScanRun::RootFailure> failure = run->failedRoot(root);
    if (failure && failure->notAFolder) files.push_back(folders[root]);
    measurements[folders[root]] = measuredFolder(*run, root, scanned[root]);
  }
  const std::vector<std::optional<struct stat>> fileItems = statusesOf(files);
  for (std::size_t index = 0; index < files.size(); ++index) {
    // A folder by now took the place of what was opened: it is measured by a later update.
    if (fileItems[index] && !S_ISDIR(fileItems[index]->st_mode)) {
      measurements[files[index]] = measuredFile(paths[files[index]], *fileItems[index]);
    }
  }
  return measurements;
}

FileNode::Ptr FileNode::measured(const std::string& path, const DiskScanner& scanner, const ScanOptions& options) {
  std::optional<Measured> measurement = measure(path, scanner, options);
  return measurement ? std::move(measurement->node) : nullptr;
}

std::unordered_map<FileID, std::string> LiveUpdate::otherNames(const HardLinkLedger& links, const std::string& path) {
  struct stat volume;
  if (links.count() == 0 || ::lstat(path.c_str(), &volume) != 0) return {};
  return otherNames(links);
}

std::unordered_map<FileID, std::string> LiveUpdate::otherNames(const HardLinkLedger& links) {
  std::unordered_map<FileID, std::string> names;
  // Each inode is looked up on its own device: a scan that crossed devices holds several.
  links.eachEntry([&names](const FileID& id, const HardLinkLedger::Holder&) {
    std::optional<std::string> found = Platform::PathByID::path(id.device, id.inode);
    if (found && !found->empty()) names.emplace(id, std::move(*found));
  });
  return names;
}

void LiveUpdate::uncount(FileID id, const HardLinkLedger::Holder& holder, const FileNode::Ptr& node,
                         const FileNode::Ptr& top, bool keepFileNode) {
  // The top of a measurement has no parent, so every change below stops at it.
  auto carryAbove = [](const FileNode::Ptr& folder, std::int64_t change) {
    if (const FileNode::Ptr above = folder->parent()) above->addBytesUpTheChain(change);
  };
  if (holder.small) {
    carryAbove(node, TreeTotals::giveUp(*node, {{nullptr, holder.bytes}}, false));
    // The folder no longer counts the file's bytes, though it still lists the name.
    if (const std::optional<std::uint64_t> counted = FoldedIDs::of(*node)) {
      FoldedIDs::set(*node, *counted - FoldedIDs::mixed(id));
    }
    return;
  }
  const FileNode::Ptr parent = node == top ? nullptr : node->parent();
  if (holder.folder && node == top) {
    node->setChildren({});
    node->setAggregatedFileBytes(0);
    node->setAggregatedFileCount(0);
    FoldedIDs::set(*node, 0);
    node->setTotalBytes(0);
    return;
  }
  if (!parent) {
    if (!holder.folder) node->setTotalBytes(0);
    return;
  }
  carryAbove(parent, TreeTotals::giveUp(*parent, {{node, 0}}, keepFileNode));
}

}  // namespace DiskScanKit
