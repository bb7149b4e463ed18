// Interleaved rounds of a live update and a fresh scan of the same place, printing the
// median of each and their ratio. Not a test.
//
//   LiveUpdateBench refresh FOLDER [--rounds N] [--threshold BYTES]
//     A refresh of FOLDER's node from a fresh listing, FOLDER unchanged, against a fresh
//     scan of FOLDER (the goal: at most 1.1 times the scan).
//
//   LiveUpdateBench link TREE [--rounds N] [--threshold BYTES]
//     A refresh of a folder of TREE that has just gained a second name of a file the
//     tree counted while it had one (the ledger does not know it, so the tree's folders
//     are searched for its names), against a fresh scan of TREE. Each round links a
//     different file and removes the link again afterwards (untimed).
//
// Corpora, made with bench/make_tree.py outside /tmp:
//   FOLDER  one folder of 100,000 files: --folders 1 --files-per-folder 100000 --depth 1
//   TREE    about 110,000 nodes: --folders 10000 --files-per-folder 10
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "diskscan/DiskScanner.h"
#include "diskscan/FileNode.h"
#include "diskscan/FolderListing.h"
#include "diskscan/HardLinkLedger.h"

namespace {

using namespace DiskScanKit;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

FileNode::Refreshed refresh(const ScanResult& tree, const FileNode::Ptr& folder, const ScanOptions& options) {
  const std::optional<FolderListing> listing = FolderListing::read(folder->path(), options);
  if (!listing) {
    std::fprintf(stderr, "could not list %s\n", folder->path().c_str());
    std::exit(1);
  }
  return folder->refresh(*listing, {}, *tree.links);
}

// Every folder of the tree, and the path of every file on disk below `root` with a single name.
void collect(const FileNode::Ptr& top, const std::string& root, std::vector<FileNode::Ptr>& folders,
             std::vector<std::string>& files) {
  std::vector<FileNode::Ptr> stack{top};
  while (!stack.empty()) {
    FileNode::Ptr folder = std::move(stack.back());
    stack.pop_back();
    for (const FileNode::Ptr& child : folder->children()) {
      if (child->isDirectory()) stack.push_back(child);
    }
    folders.push_back(std::move(folder));
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    struct stat status;
    if (::lstat(entry.path().c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 1) {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
}

int link(const std::string& root, int rounds, const ScanOptions& options) {
  ScanResult tree = DiskScanner().scan(root, options);
  tree.links->anchor(tree.root, "");
  std::vector<FileNode::Ptr> folders;
  std::vector<std::string> files;
  collect(tree.root, root, folders, files);
  if (files.empty()) {
    std::fprintf(stderr, "no file with a single name to link\n");
    return 1;
  }
  std::vector<double> updates, scans;
  for (int round = 0; round < rounds; ++round) {
    const std::string& file = files[static_cast<std::size_t>(round) * 7919 % files.size()];
    const FileNode::Ptr& folder = folders[static_cast<std::size_t>(round) * 104729 % folders.size()];
    const std::string name = folder->path() + "/bench-second-name";
    if (::link(file.c_str(), name.c_str()) != 0) {
      std::perror(name.c_str());
      return 1;
    }
    const Clock::time_point began = Clock::now();
    const FileNode::Refreshed refreshed = refresh(tree, folder, options);
    updates.push_back(seconds(began));
    ::unlink(name.c_str());
    refresh(tree, folder, options);
    if (!refreshed.changed) std::fprintf(stderr, "round %d: the new name changed nothing\n", round);

    const Clock::time_point scanned = Clock::now();
    const std::int64_t bytes = DiskScanner().scan(root, options).bytes;
    scans.push_back(seconds(scanned));
    if (bytes != tree.root->totalBytes()) std::fprintf(stderr, "round %d: the tree no longer matches a scan\n", round);
  }
  const double update = median(updates), scan = median(scans);
  std::printf("refresh meeting a new hard link: %.1f ms; fresh scan of the tree: %.1f ms; ratio %.2f", update * 1000,
              scan * 1000, update / scan);
  std::printf(" (%zu folders, %d rounds)\n", folders.size(), rounds);
  return 0;
}

int refreshUnchanged(const std::string& root, int rounds, const ScanOptions& options) {
  ScanResult tree = DiskScanner().scan(root, options);
  tree.links->anchor(tree.root, "");
  std::vector<double> updates, scans;
  for (int round = 0; round < rounds; ++round) {
    const Clock::time_point began = Clock::now();
    const FileNode::Refreshed refreshed = refresh(tree, tree.root, options);
    updates.push_back(seconds(began));
    if (refreshed.changed) std::fprintf(stderr, "round %d: the refresh changed an unchanged folder\n", round);

    const Clock::time_point scanned = Clock::now();
    const ScanResult fresh = DiskScanner().scan(root, options);
    scans.push_back(seconds(scanned));
    if (fresh.bytes != tree.root->totalBytes()) {
      std::fprintf(stderr, "round %d: the tree no longer matches a scan\n", round);
    }
  }
  const double update = median(updates), scan = median(scans);
  std::printf("refresh of an unchanged folder: %.1f ms; fresh scan of the folder: %.1f ms; ratio %.2f", update * 1000,
              scan * 1000, update / scan);
  std::printf(" (%zu children, %d rounds)\n", tree.root->children().size(), rounds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s refresh FOLDER | link TREE [--rounds N] [--threshold BYTES]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1], path = argv[2];
  int rounds = 11;
  ScanOptions options({});
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--rounds") {
      rounds = std::atoi(argv[i + 1]);
    } else if (flag == "--threshold") {
      options.fileNodeThreshold = std::atoll(argv[i + 1]);
    } else {
      std::fprintf(stderr, "unknown argument %s\n", flag.c_str());
      return 2;
    }
  }
  if (mode == "link") return link(path, rounds, options);
  if (mode == "refresh") return refreshUnchanged(path, rounds, options);
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
