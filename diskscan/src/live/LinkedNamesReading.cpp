#include "live/LinkedNamesReading.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <unordered_map>

#include "tree/NameKey.h"
#include "diskscan/DirectoryReader.h"
#include "diskscan/DownloadsDeclined.h"
#include "diskscan/StallWatch.h"
#include "platform/BulkDirectory.h"
#include "platform/Mutex.h"
#include "platform/Thread.h"

namespace DiskScanKit::LinkedNames {
namespace {

namespace Bulk = Platform::BulkDirectory;

// Folders per bounded read: a thread for each batch, and a deadline that only a stalled
// volume misses.
constexpr std::size_t foldersPerRead = 128;
constexpr double secondsPerRead = 30;
constexpr std::size_t listingBufferSize = 65536;
// The threads beside the caller's, numbered after this.
constexpr std::string_view readerName = "Kelvra.names.";

Platform::Mutex watchLock;
std::function<void(const std::string&)> readWatcher KELVRA_GUARDED_BY(watchLock);

void watched(const std::string& path) {
  Platform::MutexLock hold(watchLock);
  if (readWatcher) readWatcher(path);
}

// What one folder lists, before it is matched with the tree's nodes.
struct Listed {
  std::uint64_t device = 0;
  std::vector<std::uint64_t> inodes;  // entries other than folders, in listing order
  std::string names;                  // their names one after another, when asked for
  std::vector<std::uint32_t> ends;    // where each name ends in `names`
  std::optional<std::uint64_t> leftOut;  // the entry left out (Job::leavingOut)
};

// What a bounded read owns: the thread may outlive the caller's wait.
struct Job {
  std::string path;
  bool withNames = false;
  std::string leavingOut;
};

std::optional<Listed> list(const Job& job, char* buffer) {
  watched(job.path);
  const Platform::FileDescriptor folder = DirectoryReader::openLong(job.path);
  if (!folder.valid()) return std::nullopt;
  struct stat status;
  if (::fstat(folder.get(), &status) != 0) return std::nullopt;
  Listed listed;
  listed.device = static_cast<std::uint64_t>(status.st_dev);
  for (;;) {
    const Platform::Result<std::size_t> filled = Bulk::readRecords(folder.get(), buffer, listingBufferSize);
    if (!filled) return std::nullopt;
    if (*filled == 0) return listed;
    Bulk::RecordCursor cursor(buffer, *filled);
    Bulk::Record record;
    while (cursor.next(record)) {
      if (Bulk::isDotOrDotDot(record.name)) continue;
      std::optional<bool> isFolder = Bulk::listsFolder(record);
      std::uint64_t inode = record.listedID;
      if (!isFolder) {
        const Bulk::Entry entry = Bulk::attributes(folder.get(), record);
        if (entry.error != 0) continue;
        isFolder = entry.objectType == Bulk::folderType;
        inode = entry.fileID;
      }
      if (*isFolder) continue;
      if (!job.leavingOut.empty() && FileNode::namesEqual(record.name, job.leavingOut)) {
        listed.leftOut = inode;
        continue;
      }
      listed.inodes.push_back(inode);
      if (job.withNames) {
        listed.names.append(record.name);
        listed.ends.push_back(static_cast<std::uint32_t>(listed.names.size()));
      }
    }
  }
}

std::optional<std::vector<std::optional<Listed>>> listBatch(std::vector<Job> jobs) {
  const std::string first = jobs.front().path;
  return StallWatch::bounded(secondsPerRead, first, [jobs = std::move(jobs)] {
    return DownloadsDeclined::around([&] {
      const std::unique_ptr<char[]> buffer(new char[listingBufferSize]);
      std::vector<std::optional<Listed>> lists;
      lists.reserve(jobs.size());
      for (const Job& job : jobs) lists.push_back(list(job, buffer.get()));
      return lists;
    });
  });
}

// The folder's listing split between its file nodes (matched by name) and the rest. A
// folder that has not changed lists its entries in the order of its children, so they
// are matched in step first, and by name only from the first difference on.
ListedIDs::Folder matched(const FolderRead& read, Listed listed) {
  const FileNode::Ptr& folder = read.folder;
  ListedIDs::Folder learned{read.children, listed.device, {}, {}, listed.leftOut};
  if (listed.ends.empty()) {
    learned.folded.assign(listed.inodes.begin(), listed.inodes.end());
    return learned;
  }
  std::vector<const FileNode::Ptr*> files;
  for (const FileNode::Ptr& child : folder->children()) {
    if (!child->isDirectory()) files.push_back(&child);
  }
  std::unordered_map<std::string, const FileNode*> byKey;
  std::vector<const FileNode*> nodes(listed.inodes.size(), nullptr);
  std::size_t inStep = 0, withNodes = 0;
  std::uint32_t start = 0;
  for (std::size_t at = 0; at < listed.inodes.size(); ++at) {
    const std::string_view name = std::string_view(listed.names).substr(start, listed.ends[at] - start);
    start = listed.ends[at];
    if (inStep < files.size() && (*files[inStep])->name() == name) {
      nodes[at] = files[inStep++]->get();
    } else {
      if (byKey.empty()) {
        for (const FileNode::Ptr* file : files) byKey.try_emplace(nameKey((*file)->name()), file->get());
      }
      const auto found = byKey.find(nameKey(name));
      if (found != byKey.end()) nodes[at] = found->second;
    }
    if (nodes[at]) ++withNodes;
  }
  // Kept for as long as the tree: no room to spare.
  learned.files.reserve(withNodes);
  learned.folded.reserve(listed.inodes.size() - withNodes);
  for (std::size_t at = 0; at < listed.inodes.size(); ++at) {
    if (nodes[at]) {
      learned.files.push_back({listed.inodes[at], nodes[at]});
    } else {
      learned.folded.push_back(listed.inodes[at]);
    }
  }
  return learned;
}

}  // namespace

void watchReads(std::function<void(const std::string&)> watcher) {
  Platform::MutexLock hold(watchLock);
  readWatcher = std::move(watcher);
}

std::vector<std::optional<ListedIDs::Folder>> readFolders(const std::vector<FolderRead>& reads, int workers) {
  std::vector<std::optional<ListedIDs::Folder>> results(reads.size());
  std::atomic<bool> hung{false};
  Platform::inParallel(readerName, reads.size(), foldersPerRead, static_cast<std::size_t>(std::max(1, workers)),
                       [&](std::size_t first, std::size_t end) {
                         if (hung.load()) return;
                         std::vector<Job> jobs;
                         jobs.reserve(end - first);
                         for (std::size_t at = first; at < end; ++at) {
                           const FolderRead& read = reads[at];
                           const FileNode::Children& children = read.folder->children();
                           const bool withNames =
                               std::any_of(children.begin(), children.end(),
                                           [](const FileNode::Ptr& child) { return !child->isDirectory(); });
                           jobs.push_back({read.path, withNames, std::string(read.leavingOut)});
                         }
                         std::optional<std::vector<std::optional<Listed>>> lists = listBatch(std::move(jobs));
                         if (!lists) {
                           hung.store(true);
                           return;
                         }
                         for (std::size_t at = first; at < end; ++at) {
                           if (std::optional<Listed>& listed = (*lists)[at - first]) {
                             results[at] = matched(reads[at], std::move(*listed));
                           }
                         }
                       });
  return results;
}

}  // namespace DiskScanKit::LinkedNames
