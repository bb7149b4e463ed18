#pragma once
// Fixtures and tree readers shared by the scanner's tests.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <latch>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "diskscan/DiskScanner.h"
#include "diskscan/FileID.h"
#include "diskscan/FileNode.h"
#include "testsupport/Scratch.h"

#include <gtest/gtest.h>

namespace ScanTests {

using DiskScanKit::FileNode;
using DiskScanKit::ScanOptions;

/// Options with no skipped paths or names and a slow progress clock.
inline ScanOptions plainOptions(std::int64_t workers = 4, std::int64_t threshold = 0, bool names = true) {
  return ScanOptions({.workerCount = workers,
                      .bufferSize = 65536,
                      .retainFileNames = names,
                      .fileNodeThreshold = threshold,
                      .skippedPaths = {},
                      .skippedNames = {},
                      .progressInterval = 1000});
}

/// plainOptions for a tree that will be kept live (ScanOptions::keptLive).
inline ScanOptions liveOptions(std::int64_t workers = 4, std::int64_t threshold = 0) {
  ScanOptions options = plainOptions(workers, threshold);
  options.keptLive = true;
  return options;
}

/// Writes `bytes` bytes of data (never sparse) to `path`.
inline void writeBytes(const std::string& path, std::size_t bytes) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  // Made once: a fresh 64 KiB per file costs seconds under ThreadSanitizer for
  // fixtures of thousands of files.
  static const std::string chunk(65536, 'k');
  for (std::size_t left = bytes; left > 0;) {
    const std::size_t n = left < chunk.size() ? left : chunk.size();
    if (::write(fd, chunk.data(), n) != static_cast<ssize_t>(n)) break;
    left -= n;
  }
  ::close(fd);
}

/// What lstat says `path` occupies (blocks x 512), or -1 when it cannot be examined.
inline std::int64_t allocatedBytes(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0 ? static_cast<std::int64_t>(status.st_blocks) * 512 : -1;
}

/// The device and inode of `path` (links not followed).
inline DiskScanKit::FileID fileID(const std::string& path) {
  struct stat status;
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

/// The output of a shell command (the fixture's outside counts come from du and find).
inline std::string commandOutput(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    ::pclose(pipe);
  }
  return output;
}

/// What `du -s -B1` counts less the folders' own blocks (a scan gives folders no bytes of their own).
inline std::int64_t outsideBytes(const std::string& root) {
  const std::int64_t du = std::stoll(commandOutput("du -s -B1 '" + root + "'"));
  const std::string blocks = commandOutput("find '" + root + "' -type d -printf '%b\\n'");
  std::int64_t folders = 0;
  for (std::size_t at = 0; at < blocks.size();) {
    const std::size_t end = blocks.find('\n', at);
    folders += std::stoll(blocks.substr(at, end - at)) * 512;
    at = end + 1;
  }
  return du - folders;
}

/// What `find ! -type d` counts.
inline std::int64_t outsideFiles(const std::string& root) {
  return std::stoll(commandOutput("find '" + root + "' ! -type d | wc -l"));
}

struct TreeFacts {
  std::map<std::string, std::int64_t> folderTotals;  // by path
  std::map<std::string, std::int64_t> folderFiles;   // by path: its file nodes and folded files
  std::int64_t folders = 0;
  std::int64_t fileNodes = 0;
  std::int64_t zeroByteFileNodes = 0;
  std::int64_t namelessFileNodes = 0;
  std::int64_t contentsUnknown = 0;
  bool consistent = true;  // every folder's total = its folded bytes + its children's totals
};

/// Reads a private tree (nobody else can see it): totals per folder and node counts.
inline TreeFacts facts(const FileNode::Ptr& root) {
  TreeFacts facts;
  std::vector<std::pair<FileNode::Ptr, std::string>> stack{{root, root->path()}};
  while (!stack.empty()) {
    auto [node, path] = std::move(stack.back());
    stack.pop_back();
    if (!node->isDirectory()) {
      ++facts.fileNodes;
      if (node->totalBytes() == 0) ++facts.zeroByteFileNodes;
      if (node->name().empty()) ++facts.namelessFileNodes;
      continue;
    }
    ++facts.folders;
    if (node->contentsUnknown()) ++facts.contentsUnknown;
    facts.folderTotals[path] = node->totalBytes();
    std::int64_t sum = node->aggregatedFileBytes(), files = node->aggregatedFileCount();
    for (const auto& child : node->children()) {
      sum += child->totalBytes();
      if (!child->isDirectory()) ++files;
      if (child->parent() != node || child->pendingChildren() != 0) facts.consistent = false;
      stack.push_back({child, path == "/" ? "/" + std::string(child->name()) : path + "/" + std::string(child->name())});
    }
    facts.folderFiles[path] = files;
    if (sum != node->totalBytes()) facts.consistent = false;
  }
  return facts;
}

/// Two threads that walk `root`'s tree over and over until destroyed, counting folders
/// whose total is not their folded bytes plus their children's totals. Both walk
/// before the constructor returns.
class ConsistencyWalkers {
 public:
  explicit ConsistencyWalkers(FileNode::Ptr root) : root_(std::move(root)) {
    first_ = std::thread([this] { walk(); });
    second_ = std::thread([this] { walk(); });
    started_.arrive_and_wait();
  }
  ~ConsistencyWalkers() { stop(); }
  ConsistencyWalkers(const ConsistencyWalkers&) = delete;
  ConsistencyWalkers& operator=(const ConsistencyWalkers&) = delete;

  /// Stops the walkers and gives the number of inconsistent folders they saw.
  std::int64_t stop() {
    stop_ = true;
    if (first_.joinable()) first_.join();
    if (second_.joinable()) second_.join();
    return inconsistent_.load();
  }

 private:
  void walk() {
    started_.arrive_and_wait();
    while (!stop_.load()) {
      FileNode::walking([&] {
        std::vector<FileNode::Ptr> stack{root_};
        while (!stack.empty()) {
          const FileNode::Ptr node = std::move(stack.back());
          stack.pop_back();
          if (!node->isDirectory()) continue;
          std::int64_t sum = node->aggregatedFileBytes();
          for (const FileNode::Ptr& below : node->children()) {
            sum += below->totalBytes();
            stack.push_back(below);
          }
          if (sum != node->totalBytes()) ++inconsistent_;
        }
      });
    }
  }

  FileNode::Ptr root_;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> inconsistent_{0};
  std::latch started_{3};
  std::thread first_, second_;
};

/// The child of `folder` named `name`, or null.
inline FileNode::Ptr child(const FileNode::Ptr& folder, std::string_view name) {
  for (const auto& node : folder->children())
    if (node->name() == name) return node;
  return nullptr;
}

/// Removes what `fd` holds through descriptors, so that depth beyond the path limit is no obstacle.
inline void removeContents(int fd) {
  DIR* folder = ::fdopendir(::dup(fd));
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (entry->d_type == DT_DIR) {
      const int inner = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      removeContents(inner);
      ::close(inner);
      ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(fd, name.c_str(), 0);
    }
  }
  ::closedir(folder);
}

/// A chain of `count` folders named with `width` bytes each under `base`, with a file
/// "leaf-file" of `leafBytes` at the bottom; gives the full path of the deepest folder.
inline std::string makeDeepChain(const std::string& base, int count, int width, std::size_t leafBytes = 0) {
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY);
  std::string path = base;
  for (int i = 0; i < count; ++i) {
    std::string name(static_cast<std::size_t>(width), static_cast<char>('a' + i % 26));
    ::mkdirat(fd, name.c_str(), 0755);
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
    path += "/" + name;
  }
  const int leaf = ::openat(fd, "leaf-file", O_CREAT | O_WRONLY, 0644);
  std::string data(leafBytes, 'z');
  if (!data.empty() && ::write(leaf, data.data(), data.size()) < 0) data.clear();
  ::close(leaf);
  ::close(fd);
  return path;
}

/// A scratch folder whose contents may lie deeper than the path limit.
class DeepScratch : public ::testing::Test {
 protected:
  void TearDown() override {
    const int fd = ::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY);
    removeContents(fd);
    ::close(fd);
  }
  Testing::ScratchFolder scratch;
};

}  // namespace ScanTests
