// Reading one folder for a scan, and settling the hard links it met.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <unordered_set>

#include "tree/FoldedIDs.h"
#include "tree/NodeArena.h"
#include "scan/ScanRun.h"
#include "platform/Date.h"
#include "platform/Mounts.h"
#include "platform/PathText.h"

namespace DiskScanKit {

namespace {

using Platform::BulkDirectory::folderType;
constexpr std::uint32_t mountOrTrigger =
    Platform::BulkDirectory::mountPointBit | Platform::BulkDirectory::automountTriggerBit;

// Subfolders are opened through their parent's descriptor, which spares the system a
// walk of the whole path for each. The descriptors kept open for that are counted
// across every scan of the process and bounded (openFoldersLimit), so that no tree,
// however wide or deep, runs the process out of descriptors: past the bound,
// subfolders are opened by their path.
std::atomic<std::int64_t> openFolders{0};

// The name under which `path`'s folder lists it.
const char* lastName(const std::string& path) { return path.c_str() + path.rfind('/') + 1; }

}  // namespace

class ScanRun::OpenFolder {
 public:
  explicit OpenFolder(Platform::FileDescriptor fd) : fd_(std::move(fd)) {}
  ~OpenFolder() { openFolders.fetch_sub(1, std::memory_order_relaxed); }
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  int get() const { return fd_.get(); }

 private:
  Platform::FileDescriptor fd_;
};

namespace {

// Counts one more folder kept open, where the bound allows; the OpenFolder made for it
// gives it back.
bool mayKeepOpen(std::int64_t limit) {
  if (openFolders.fetch_add(1, std::memory_order_relaxed) < limit) return true;
  openFolders.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

// Keeps the folder `reader` has read open for its subfolders, when the bound allows.
void shareWithSubfolders(DirectoryReader& reader, std::vector<ScanRun::PendingDirectory>& subfolders,
                         std::int64_t limit) {
  if (subfolders.empty() || !mayKeepOpen(limit)) return;
  const auto open = std::make_shared<const ScanRun::OpenFolder>(reader.takeDescriptor());
  for (ScanRun::PendingDirectory& subfolder : subfolders) subfolder.parent = open;
}

}  // namespace

std::int64_t ScanRun::openFoldersLimit() {
  // A quarter of what the process may open, and at most 256, which already holds the
  // folders a scan keeps open on all but the deepest trees.
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return static_cast<std::int64_t>(std::min<rlim_t>(256, limit.rlim_cur / 4));
}

bool ScanRun::isOnlyInTheCloud(const DirectoryReaderError& error) { return error.code() == EDEADLK; }

std::shared_ptr<const ScanRun::OpenFolder> ScanRun::openForRoots(const std::string& path) const {
  if (!mayKeepOpen(openFoldersLimit_)) return nullptr;
  auto opened = Platform::BulkDirectory::openFolder(path.c_str());
  if (!opened) {
    openFolders.fetch_sub(1, std::memory_order_relaxed);
    return nullptr;
  }
  return std::make_shared<const OpenFolder>(std::move(opened).value());
}

void ScanRun::scanDirectory(const PendingDirectory& folder, std::shared_ptr<const OpenFolder> parent, Ticket& ticket,
                            DirectoryOutcome& outcome) {
  if (options_.beforeReading) options_.beforeReading(folder.path);
  RootState& root = roots_[folder.root];
  const bool isRoot = folder.node.get() == root.node;
  const bool checking = isRoot && root.root.unchecked;

  std::optional<DirectoryReader> reader;
  try {
    namespace Bulk = Platform::BulkDirectory;
    if (parent) {
      auto opened = checking ? Bulk::openFolderItself(parent->get(), lastName(folder.path))
                             : Bulk::openFolder(parent->get(), lastName(folder.path));
      parent.reset();
      if (opened) reader.emplace(std::move(opened).value(), folder.path, options_.bufferSize, options_.retainFileNames);
      // No folder there is a definite answer: opening it again by its path would tell no more.
      if (checking && !opened && (opened.error() == ENOTDIR || opened.error() == ELOOP)) {
        throw DirectoryReaderError::open(folder.path, opened.error());
      }
    }
    // By its path when no parent is open or the open through it failed, so that a
    // failure tells why in the path's terms.
    if (!reader && checking) {
      auto opened = Bulk::openFolderItself(folder.path.c_str());
      if (!opened) throw DirectoryReaderError::open(folder.path, opened.error());
      reader.emplace(std::move(opened).value(), folder.path, options_.bufferSize, options_.retainFileNames);
    }
    if (!reader) reader.emplace(folder.path, options_.bufferSize, options_.retainFileNames);
    if (checking) {
      // Read before any subfolder is handed out, so every worker that reads one sees it.
      struct stat status;
      if (::fstat(reader->fd(), &status) != 0) throw DirectoryReaderError::open(folder.path, errno);
      root.root.device = static_cast<std::uint64_t>(status.st_dev);
    }
  } catch (const DirectoryReaderError& error) {
    if (checking && (error.code() == ENOTDIR || error.code() == ELOOP)) {
      outcome.rootFailure = RootFailure{.notAFolder = true};
      outcome.listing.contentsUnknown = true;
      return;
    }
    outcome.listedInFull = false;
    // A folder that refused to open still tells its volume, for what may be read below it.
    struct stat status;
    if (checking && ::lstat(folder.path.c_str(), &status) == 0) root.root.device = static_cast<std::uint64_t>(status.st_dev);
    if (std::optional<PendingDirectory> own = ownTrashFolder(folder)) {
      outcome.childNodes.push_back(own->node);
      outcome.subdirectories.push_back(std::move(*own));
    } else if (isOnlyInTheCloud(error)) {
      if (isRoot) outcome.rootFailure = RootFailure{.onlyInTheCloud = true};
      outcome.onlyInTheCloud = true;
    } else {
      if (isRoot) outcome.rootFailure = RootFailure{.code = error.code()};
      outcome.unreadable = true;
      outcome.listing.contentsUnknown = true;
    }
    return;
  }

  // The folder's path and a "/", to which each subfolder's name is appended in turn; kept
  // by the thread, so that a folder costs no allocation for it.
  thread_local std::string path;
  path.assign(folder.path);
  if (path != "/") path += '/';
  const std::size_t prefix = path.size();
  for (;;) {
    const long n = reader->read(
        [&](const DirectoryReader::Entry& entry) { applyEntry(folder, prefix, entry, outcome, path); });
    if (n < 0) {
      const int code = errno;
      const DirectoryReaderError error = DirectoryReaderError::read(folder.path, code);
      const bool untouched = outcome.files == 0 && outcome.childNodes.empty() && outcome.unreadableEntries == 0;
      if (isOnlyInTheCloud(error)) {
        if (isRoot && untouched) outcome.rootFailure = RootFailure{.onlyInTheCloud = true};
        outcome.onlyInTheCloud = true;
      } else {
        if (isRoot && untouched) outcome.rootFailure = RootFailure{.code = error.code()};
        outcome.unreadable = true;
        outcome.listing.contentsUnknown = true;
      }
      return;
    }
    {
      Platform::MutexLock hold(ticketLock_);
      if (ticket.released) return;  // the worker throws it away
      ticket.lastActivity = clock_();
    }
    if (n == 0) {
      shareWithSubfolders(*reader, outcome.subdirectories, openFoldersLimit_);
      return;
    }
  }
}

FileNode::Ptr ScanRun::makeNode(std::string_view name, bool isDirectory, const FileNode::Ptr& parent) const {
  return measuring_ ? std::make_shared<FileNode>(name, isDirectory, parent)
                    : NodeArena::makeNode(name, isDirectory, parent);
}

void ScanRun::applyEntry(const PendingDirectory& folder, std::size_t prefix, const DirectoryReader::Entry& entry,
                         DirectoryOutcome& outcome, std::string& path) {
  if (entry.error != 0) {
    ++outcome.unreadableEntries;
    outcome.listedInFull = false;
    return;
  }
  if (entry.objectType == folderType) {
    if (options_.skippedNames.find(entry.name) != options_.skippedNames.end()) return;
    // Built from the bytes the folder listed, so any name can be opened again.
    path.resize(prefix);
    path.append(entry.name);
    if (options_.skippedPaths.find(path) != options_.skippedPaths.end()) return;
    if (!options_.crossDeviceBoundaries && ((entry.mountStatus & mountOrTrigger) != 0 || entry.device != roots_[folder.root].root.device))
      return;
    auto node = makeNode(entry.name, true, folder.node);
    if (entry.linkCount >= 2) outcome.linked.push_back({{entry.device, entry.fileID}, 0, node, true});
    outcome.childNodes.push_back(node);
    outcome.subdirectories.push_back({path, std::move(node), nullptr, folder.root});
    return;
  }
  // Only a tree kept live keeps what its folders list (noteListing).
  const bool noting = options_.keptLive;
  if (noting && outcome.listed.empty()) {
    outcome.listedDevice = entry.device;
  } else if (noting && entry.device != outcome.listedDevice) {
    outcome.listedInFull = false;
  }
  if (!options_.crossDeviceBoundaries && entry.device != roots_[folder.root].root.device) {
    outcome.listedInFull = false;
    return;
  }
  ++outcome.files;
  outcome.listing.fileBytes += entry.allocatedSize;
  if (options_.fileNodeThreshold < 0 || entry.allocatedSize < options_.fileNodeThreshold) {
    outcome.listing.smallBytes += entry.allocatedSize;
    ++outcome.listing.smallCount;
    // A file with several names carries its bytes here only if this folder settles first.
    if (entry.linkCount >= 2) {
      outcome.linked.push_back({{entry.device, entry.fileID}, entry.allocatedSize, nullptr, false});
    } else {
      outcome.listing.smallIDs += FoldedIDs::mixed({entry.device, entry.fileID});
    }
    if (noting) outcome.listed.emplace_back(entry.fileID, nullptr);
    return;
  }
  auto node = makeNode(entry.name, false, folder.node);
  node->setTotalBytes(entry.allocatedSize);
  // A file system that gave no modification time, size or change time leaves the file to
  // be looked at again.
  if (options_.keptForDuplicates && !measuring_ && entry.hasModified && entry.hasSizeAndChange) {
    ScannedFile& file = outcome.scanned.emplace_back();
    file.size = entry.objectType == Platform::BulkDirectory::regularFileType ? entry.size : -1;
    file.inode = entry.fileID;
    file.device = Platform::Mounts::deviceNumber(entry.device);
    file.modifiedSeconds = static_cast<std::int64_t>(entry.modified.tv_sec);
    file.modifiedNanoseconds = static_cast<std::uint32_t>(entry.modified.tv_nsec);
    file.changeTime = static_cast<std::int64_t>(entry.changed.tv_sec) * 1'000'000'000 + entry.changed.tv_nsec;
    file.place = reinterpret_cast<std::uint64_t>(node.get());
  }
  if (entry.linkCount >= 2) outcome.linked.push_back({{entry.device, entry.fileID}, entry.allocatedSize, node, false});
  if (noting) outcome.listed.emplace_back(entry.fileID, node.get());
  outcome.childNodes.push_back(std::move(node));
}

std::optional<ScanRun::PendingDirectory> ScanRun::ownTrashFolder(const PendingDirectory& folder) {
  if (Platform::PathText::lastPathComponent(folder.path) != ".Trashes") return std::nullopt;
  const std::string user = std::to_string(::getuid());
  std::string candidate = Platform::PathText::appendingPathComponent(folder.path, user);
  struct stat status;
  if (::lstat(candidate.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
  if (!options_.crossDeviceBoundaries && static_cast<std::uint64_t>(status.st_dev) != roots_[folder.root].root.device)
    return std::nullopt;
  return PendingDirectory{std::move(candidate), std::make_shared<FileNode>(user, true, folder.node), nullptr,
                          folder.root};
}

void ScanRun::settleLinks(DirectoryOutcome& outcome, const PendingDirectory& folder) {
  if (outcome.linked.empty()) return;
  std::vector<const LinkedEntry*> repeats;
  {
    Platform::MutexLock hold(linkLockOf(folder.root));
    // Each root counts the inodes met below it on its own, as a scan of it alone would:
    // its ledger knows those it met already.
    HardLinkLedger& ledger = ledgerOf(folder.root);
    for (const LinkedEntry& entry : outcome.linked) {
      if (!ledger.knows(entry.fileID)) {
        ledger.take(entry.fileID, {entry.node ? entry.node : folder.node, !entry.node, entry.bytes, entry.isDirectory});
        if (!entry.node) outcome.listing.smallIDs += FoldedIDs::mixed(entry.fileID);
      } else {
        repeats.push_back(&entry);
        ledger.noteNames(entry.fileID);
      }
    }
  }
  if (repeats.empty()) return;

  std::unordered_set<const FileNode*> droppedFolders;
  for (const LinkedEntry* repeat : repeats) {
    if (repeat->isDirectory) {
      droppedFolders.insert(repeat->node.get());
    } else {
      outcome.hardLinkBytesSkipped += repeat->bytes;
    }
    outcome.repeats.push_back({repeat->node, repeat->bytes});
  }
  outcome.hardLinksSkipped += static_cast<std::int64_t>(repeats.size());
  // A folder hard link already met is never read again.
  if (droppedFolders.empty()) return;
  std::erase_if(outcome.subdirectories,
                [&](const PendingDirectory& pending) { return droppedFolders.count(pending.node.get()) != 0; });
}

}  // namespace DiskScanKit
