// Refreshes that meet files with several names the tree's ledger does not track, against
// a fresh scan of the same tree, in interleaved rounds.
//
// Each round scans the tree afresh (the peer, timed), makes one change of the disk,
// refreshes the folder it touched as the application does (a fresh listing, a
// measurement of each new subfolder, the refresh), then makes a second change elsewhere
// and refreshes that folder too. The first refresh searches the tree's own folders for
// the files' other names; the second reads again only what changed since. The changes:
//  - 1 new file with two names, the other one outside the tree (found nowhere: the
//    search cannot stop early), or inside it (a file the scan counted with one name);
//  - 1,000 such files in one folder;
//  - 10 and 100 new subfolders of one folder, each holding one such file;
//  - 1 name removed of a file the scan counted there, its other name outside the tree
//    (made before the scan): the count that leaves is looked for under another name;
//  - 1 new file, other name outside the tree, after 10,000 refreshes of folders that did
//    not change (untimed): they keep what is known of them, so the search reads no more.
// The second change is always one more such file in another folder. Everything made is
// taken away again after the round (untimed); the page cache stays warm throughout. The
// last column is what the first refresh leaves on the heap, per file of the tree: what
// the search learned, kept with the tree's ledger; the column before it is what the scan
// itself leaves on the heap per file (its nodes' arena blocks aside).
//
// Corpus: bench/make_tree.py $KELVRA_LINKS_TREE --folders 101011 --files-per-folder 10
// (1,010,110 files), outside /tmp, on a file system with room for a few thousand more.
// Run: cmake --preset default -B build/bench -DKELVRA_BENCH=ON &&
//      cmake --build build/bench -j3 --target LinkedNamesBench &&
//      KELVRA_LINKS_TREE=/srv/tree build/bench/bench/LinkedNamesBench
// Settings: KELVRA_ROUNDS (default 5), KELVRA_THRESHOLD (the node threshold, default 0:
// a node for every file), KELVRA_WORKERS (the scan's workers, default 4).
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "PeerRounds.h"
#include "diskscan/DiskScanner.h"
#include "diskscan/FileNode.h"
#include "diskscan/FolderListing.h"
#include "diskscan/HardLinkLedger.h"

namespace {

using namespace DiskScanKit;
using Ptr = FileNode::Ptr;
namespace fs = std::filesystem;

std::int64_t setting(const char* name, std::int64_t fallback) {
  const char* value = std::getenv(name);
  return value ? std::atoll(value) : fallback;
}

// The tree is kept live; its rescan, the peer, is made with the same options.
ScanOptions options() {
  return ScanOptions({.workerCount = setting("KELVRA_WORKERS", 4),
                      .fileNodeThreshold = setting("KELVRA_THRESHOLD", 0),
                      .keptLive = true});
}

void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

void writeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, "linked", 6) != 6) fail("cannot write " + path);
  ::close(fd);
}

void link(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) fail("cannot link " + to);
}

// Refreshes `folder` as the application does when told that it changed (`changes`: it
// did, which the refresh must see).
void refresh(const ScanResult& tree, const Ptr& folder, bool changes = true) {
  const std::string path = folder->path();
  const std::optional<FolderListing> listing = FolderListing::read(path, options());
  if (!listing) fail("cannot list " + path);
  const DiskScanner scanner;
  std::map<std::string, FileNode::Measured> arrived;
  for (const std::string& name : listing->folders()) {
    const bool known = std::any_of(folder->children().begin(), folder->children().end(), [&name](const Ptr& child) {
      return child->isDirectory() && child->name() == name;
    });
    if (known) continue;
    std::optional<FileNode::Measured> measured = FileNode::measure(path + "/" + name, scanner, options());
    if (!measured) fail("cannot measure " + path + "/" + name);
    arrived.emplace(name, std::move(*measured));
  }
  if (folder->refresh(*listing, arrived, *tree.links).changed != changes) {
    fail("the refresh of " + path + (changes ? " saw no change" : " saw a change"));
  }
}

struct Change {
  const char* what;
  // Made before the round's scan, where given, with the same folders.
  std::function<void(const std::string& folder, const std::string& outside)> prepare;
  // Makes the change in `folder` with files from `outside` (a folder beside the tree)
  // or the tree's own files of one name, `inside`.
  std::function<void(const std::string& folder, const std::string& outside, const std::vector<std::string>& inside)>
      make;
  // Folders refreshed without a change after the scan, before the change (untimed).
  int unchangedRefreshes = 0;
};

void outsideFiles(const std::string& folder, const std::string& outside, int count, const char* stem) {
  for (int at = 0; at < count; ++at) {
    const std::string file = outside + "/" + stem + std::to_string(at);
    writeFile(file);
    link(file, folder + "/" + stem + std::to_string(at));
  }
}

void subfolders(const std::string& folder, const std::string& outside, int count) {
  for (int at = 0; at < count; ++at) {
    const std::string sub = folder + "/bench-sub-" + std::to_string(at);
    if (::mkdir(sub.c_str(), 0755) != 0) fail("cannot make " + sub);
    const std::string file = outside + "/sub-file-" + std::to_string(at);
    writeFile(file);
    link(file, sub + "/linked");
  }
}

const std::vector<Change>& changes() {
  static const std::vector<Change> list{
      {"1 new file, other name outside the tree", nullptr,
       [](const std::string& f, const std::string& o, const auto&) { outsideFiles(f, o, 1, "bench-out-"); }},
      {"1 new name of a file the tree counted with one", nullptr,
       [](const std::string& f, const std::string&, const std::vector<std::string>& inside) {
         link(inside.front(), f + "/bench-in-0");
       }},
      {"1,000 new files in one folder, other names outside", nullptr,
       [](const std::string& f, const std::string& o, const auto&) { outsideFiles(f, o, 1000, "bench-out-"); }},
      {"10 new subfolders, each 1 such file", nullptr,
       [](const std::string& f, const std::string& o, const auto&) { subfolders(f, o, 10); }},
      {"100 new subfolders, each 1 such file", nullptr,
       [](const std::string& f, const std::string& o, const auto&) { subfolders(f, o, 100); }},
      {"1 counted name removed, other name outside the tree",
       [](const std::string& f, const std::string& o) { outsideFiles(f, o, 1, "bench-gone-"); },
       [](const std::string& f, const std::string&, const auto&) {
         if (::unlink((f + "/bench-gone-0").c_str()) != 0) fail("cannot remove " + f + "/bench-gone-0");
       }},
      {"1 new file, other name outside, after 10,000 refreshes", nullptr,
       [](const std::string& f, const std::string& o, const auto&) { outsideFiles(f, o, 1, "bench-out-"); }, 10000},
  };
  return list;
}

// Bytes of the heap in use now.
std::int64_t heapBytes() { return static_cast<std::int64_t>(::mallinfo2().uordblks); }

void againstPeer() {
  using Bench::median, Bench::seconds;
  const char* root = std::getenv("KELVRA_LINKS_TREE");
  if (!root) fail("set KELVRA_LINKS_TREE to a tree made by bench/make_tree.py");
  const std::string outside = fs::path(root).parent_path() / "bench-outside";
  fs::remove_all(outside);
  fs::create_directories(outside);
  const int rounds = static_cast<int>(setting("KELVRA_ROUNDS", 5));

  // Folders to change, far apart, and files of one name the inside change links to.
  std::vector<std::string> folders, inside;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat status;
    if (::lstat(entry.path().c_str(), &status) != 0) continue;
    if (S_ISDIR(status.st_mode)) folders.push_back(entry.path());
    if (S_ISREG(status.st_mode) && status.st_nlink == 1 && inside.size() < 64) inside.push_back(entry.path());
  }
  if (folders.size() < 4 || inside.empty()) fail("the tree is too small");

  struct Figures {
    std::vector<double> scan, first, second;
    std::vector<double> memory;  // heap bytes a file of the tree that the first refresh kept
    std::vector<double> scanned;  // heap bytes a file of the tree that the scan kept
  };
  std::map<std::string, Figures> figures;
  std::int64_t files = 0;
  for (int round = 0; round < rounds; ++round) {
    for (const Change& change : changes()) {
      const std::string first = folders[static_cast<std::size_t>(round * 7 + 1) * 7919 % folders.size()];
      const std::string second = folders[static_cast<std::size_t>(round * 7 + 2) * 104729 % folders.size()];
      Figures& f = figures[change.what];
      if (change.prepare) change.prepare(first, outside);
      const std::int64_t unscanned = heapBytes();
      double start = seconds(CLOCK_MONOTONIC);
      const ScanResult tree = DiskScanner().scan(root, options());
      f.scan.push_back(seconds(CLOCK_MONOTONIC) - start);
      tree.links->anchor(tree.root, "");
      files = tree.files;
      f.scanned.push_back(static_cast<double>(heapBytes() - unscanned) / static_cast<double>(files));

      for (int at = 0; at < change.unchangedRefreshes; ++at) {
        refresh(tree, tree.root->node(folders[static_cast<std::size_t>(at) * 7919 % folders.size()]), false);
      }
      change.make(first, outside, inside);
      const std::int64_t before = heapBytes();
      start = seconds(CLOCK_MONOTONIC);
      refresh(tree, tree.root->node(first));
      f.first.push_back(seconds(CLOCK_MONOTONIC) - start);
      f.memory.push_back(static_cast<double>(heapBytes() - before) / static_cast<double>(files));

      outsideFiles(second, outside, 1, "bench-again-");
      start = seconds(CLOCK_MONOTONIC);
      refresh(tree, tree.root->node(second));
      f.second.push_back(seconds(CLOCK_MONOTONIC) - start);

      for (const std::string& folder : {first, second}) {
        for (const auto& entry : fs::directory_iterator(folder)) {
          if (entry.path().filename().string().starts_with("bench-")) fs::remove_all(entry.path());
        }
      }
      for (const auto& entry : fs::directory_iterator(outside)) fs::remove_all(entry.path());
    }
  }
  double load[1] = {0};
  ::getloadavg(load, 1);
  std::printf("%lld files, %d rounds, node threshold %lld, %lld scan workers, load %.1f (medians):\n",
              static_cast<long long>(files), rounds, static_cast<long long>(options().fileNodeThreshold),
              static_cast<long long>(options().workerCount), load[0]);
  std::printf("  %-55s %9s %9s %7s %9s %7s %8s %8s\n", "change met by the first refresh", "scan", "first", "ratio",
              "second", "ratio", "scan B/f", "B/file");
  for (const Change& change : changes()) {
    const Figures& f = figures[change.what];
    std::printf("  %-55s %8.2fs %8.3fs %6.3fx %8.3fs %6.3fx %8.1f %8.1f\n", change.what, median(f.scan),
                median(f.first), median(f.first) / median(f.scan), median(f.second), median(f.second) / median(f.scan),
                median(f.scanned), median(f.memory));
  }
  std::fflush(stdout);
  fs::remove_all(outside);
}

}  // namespace

int main(int argc, char** argv) { return Bench::mainAfter(againstPeer, argc, argv); }
