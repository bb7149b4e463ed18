// The live updates that keep a tree in place, each against a fresh scan of the same
// place.
//
// First, interleaved rounds (medians of 11, wall time and the process's CPU time, with
// the ratio to the scan), each where its corpus is set:
//  - refresh of an unchanged folder ($KELVRA_REFRESH_FOLDER, one folder of 100,000 files)
//    from a fresh listing, against a fresh scan of that folder (the goal: at most 1.1x);
//  - refresh of a folder of a tree ($KELVRA_LINK_TREE) that has just gained a second name
//    of a file the tree counted while it had one: the ledger does not track that file, so
//    the tree's own folders are searched for its names; against a fresh scan of the tree.
//    Each round links another file, and takes the link out again afterwards (untimed).
// Then a Google Benchmark of the splice of a re-measured subtree ($KELVRA_SPLICE_TREE),
// the splice alone timed, beside a fresh scan of the tree; the counter `identitiesKept` is
// the share of the tree's nodes that are the same objects after it, 1 for an unchanged disk.
//
// Corpora, made with bench/make_tree.py outside /tmp:
//   $KELVRA_REFRESH_FOLDER  --folders 1 --files-per-folder 100000 --depth 1
//   $KELVRA_LINK_TREE       --folders 10000 --files-per-folder 10 (about 110,000 nodes)
//   $KELVRA_SPLICE_TREE     --folders 100000 --files-per-folder 9 (about 1,000,000 nodes)
// Run: cmake --preset default -B build/bench -DKELVRA_BENCH=ON &&
//      cmake --build build/bench -j3 --target RefreshSpliceBench &&
//      KELVRA_REFRESH_FOLDER=/srv/f KELVRA_LINK_TREE=/srv/t build/bench/bench/RefreshSpliceBench
// A node is made for every file (threshold 0); KELVRA_THRESHOLD sets another threshold
// for the rounds.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "PeerRounds.h"
#include "diskscan/DiskScanner.h"
#include "diskscan/FileNode.h"
#include "diskscan/FolderListing.h"
#include "diskscan/HardLinkLedger.h"

namespace {

using namespace DiskScanKit;

constexpr int rounds = 11;

// A node per file, as the largest trees the application keeps.
ScanOptions options() {
  ScanOptions options({.workerCount = 4, .fileNodeThreshold = 0, .keptLive = true});
  if (const char* threshold = std::getenv("KELVRA_THRESHOLD")) options.fileNodeThreshold = std::atoll(threshold);
  return options;
}

ScanResult scanned(const std::string& path) {
  ScanResult result = DiskScanner().scan(path, options());
  result.links->anchor(result.root, "");
  return result;
}

FileNode::Refreshed refresh(const ScanResult& tree, const FileNode::Ptr& folder) {
  const std::optional<FolderListing> listing = FolderListing::read(folder->path(), options());
  if (!listing) {
    std::fprintf(stderr, "could not list %s\n", folder->path().c_str());
    std::exit(1);
  }
  return folder->refresh(*listing, {}, *tree.links);
}

// Runs `update` (after an untimed `prepare`) and a fresh scan of `path` in turn, `rounds`
// times, and prints both.
void againstAScan(const char* what, const std::string& path, const std::function<void(int)>& prepare,
                  const std::function<void(int)>& update) {
  using Bench::median, Bench::seconds;
  std::vector<double> ours, oursCPU, scan, scanCPU;
  for (int round = 0; round < rounds; ++round) {
    prepare(round);
    double wall = seconds(CLOCK_MONOTONIC), cpu = seconds(CLOCK_PROCESS_CPUTIME_ID);
    update(round);
    oursCPU.push_back(seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu);
    ours.push_back(seconds(CLOCK_MONOTONIC) - wall);
    wall = seconds(CLOCK_MONOTONIC), cpu = seconds(CLOCK_PROCESS_CPUTIME_ID);
    {
      const ScanResult fresh = DiskScanner().scan(path, options());
      scanCPU.push_back(seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu);
      scan.push_back(seconds(CLOCK_MONOTONIC) - wall);
    }
  }
  double load[1] = {0};
  ::getloadavg(load, 1);
  std::printf("%s, %d rounds, load %.1f:\n", what, rounds, load[0]);
  std::printf("  live update        %8.1f ms wall %8.1f ms CPU\n", median(ours) * 1e3, median(oursCPU) * 1e3);
  std::printf("  fresh scan (peer)  %8.1f ms wall %8.1f ms CPU\n", median(scan) * 1e3, median(scanCPU) * 1e3);
  std::printf("  ratio to the scan: %.2fx wall, %.2fx CPU\n\n", median(ours) / median(scan),
              median(oursCPU) / median(scanCPU));
  std::fflush(stdout);
}

void refreshUnchanged(const std::string& path) {
  const ScanResult tree = scanned(path);
  againstAScan(
      "Refresh of an unchanged folder", path, [](int) {},
      [&](int round) {
        if (refresh(tree, tree.root).changed) std::fprintf(stderr, "round %d: it changed an unchanged folder\n", round);
      });
}

void refreshMeetingANewLink(const std::string& path) {
  const ScanResult tree = scanned(path);
  std::vector<FileNode::Ptr> folders{tree.root};
  for (std::size_t at = 0; at < folders.size(); ++at) {
    for (const FileNode::Ptr& child : folders[at]->children()) {
      if (child->isDirectory()) folders.push_back(child);
    }
  }
  std::vector<std::string> files;  // with a single name
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
    struct stat status;
    if (::lstat(entry.path().c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 1) {
      files.push_back(entry.path());
    }
  }
  if (files.empty()) return;
  // Each round's folder, which takes the link out again before the next round.
  const auto folderOf = [&](int round) { return folders[static_cast<std::size_t>(round) * 104729 % folders.size()]; };
  const auto linkIn = [&](int round) { return folderOf(round)->path() + "/bench-second-name"; };
  againstAScan(
      "Refresh of a folder that gained a second name of a file", path,
      [&](int round) {
        if (round > 0) {
          ::unlink(linkIn(round - 1).c_str());
          refresh(tree, folderOf(round - 1));
        }
        const std::string& file = files[static_cast<std::size_t>(round) * 7919 % files.size()];
        if (::link(file.c_str(), linkIn(round).c_str()) != 0) std::perror(linkIn(round).c_str());
      },
      [&](int round) {
        if (!refresh(tree, folderOf(round)).changed) std::fprintf(stderr, "round %d: no change seen\n", round);
      });
  ::unlink(linkIn(rounds - 1).c_str());
}

void againstPeer() {
  if (const char* folder = std::getenv("KELVRA_REFRESH_FOLDER")) refreshUnchanged(folder);
  if (const char* tree = std::getenv("KELVRA_LINK_TREE")) refreshMeetingANewLink(tree);
}

std::unordered_set<const FileNode*> everyNode(const FileNode::Ptr& top) {
  std::unordered_set<const FileNode*> nodes;
  std::vector<FileNode::Ptr> stack{top};
  while (!stack.empty()) {
    FileNode::Ptr node = std::move(stack.back());
    stack.pop_back();
    nodes.insert(node.get());
    for (const FileNode::Ptr& below : node->children()) stack.push_back(below);
  }
  return nodes;
}

const char* spliceTree(benchmark::State& state) {
  const char* path = std::getenv("KELVRA_SPLICE_TREE");
  if (!path || !*path) state.SkipWithError("set KELVRA_SPLICE_TREE to a corpus folder");
  return path && *path ? path : nullptr;
}

void freshScan(benchmark::State& state) {
  const char* path = spliceTree(state);
  if (!path) return;
  for (auto _ : state) benchmark::DoNotOptimize(DiskScanner().scan(path, options()).bytes);
}

void spliceSubtree(benchmark::State& state) {
  const char* path = spliceTree(state);
  if (!path) return;
  const ScanResult tree = scanned(path);
  double kept = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::unordered_set<const FileNode*> before = everyNode(tree.root);
    std::optional<FileNode::Measured> measured = FileNode::measure(path, DiskScanner(), options());
    if (!measured) state.SkipWithError("could not measure the tree");
    state.ResumeTiming();
    if (!measured) break;
    benchmark::DoNotOptimize(tree.root->takeIn(*measured, *tree.links).change);
    state.PauseTiming();
    const std::unordered_set<const FileNode*> after = everyNode(tree.root);
    std::size_t same = 0;
    for (const FileNode* node : after) same += before.contains(node) ? 1 : 0;
    kept = after.empty() ? 0 : static_cast<double>(same) / static_cast<double>(after.size());
    measured.reset();
    state.ResumeTiming();
  }
  state.counters["identitiesKept"] = kept;
  state.counters["nodes"] = static_cast<double>(everyNode(tree.root).size());
}

BENCHMARK(freshScan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(spliceSubtree)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) { return Bench::mainAfter(againstPeer, argc, argv); }
