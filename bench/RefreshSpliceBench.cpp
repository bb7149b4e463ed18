// Google Benchmark of the live updates that keep a tree in place, each next to a fresh
// scan of the same folder: a refresh of one folder from a fresh listing, and a splice of
// a re-measured subtree (the splice alone is timed; the counter `identitiesKept` is the
// share of the tree's nodes that are the same objects after it, 1 for an unchanged disk).
// Corpora, made with bench/make_tree.py outside /tmp:
//   $KELVRA_REFRESH_FOLDER  one folder of 100,000 entries (--folders 1 --files-per-folder 100000 --depth 1)
//   $KELVRA_SPLICE_TREE     about 1,000,000 nodes (--folders 100000 --files-per-folder 9)
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <unordered_set>
#include <vector>

#include "diskscan/DiskScanner.h"
#include "diskscan/FileNode.h"
#include "diskscan/FolderListing.h"
#include "diskscan/HardLinkLedger.h"

namespace {

using namespace DiskScanKit;

const char* corpus(benchmark::State& state, const char* variable) {
  const char* path = std::getenv(variable);
  if (!path || !*path) state.SkipWithError((std::string("set ") + variable + " to a corpus folder").c_str());
  return path && *path ? path : nullptr;
}

// A node per file, as the largest trees the application keeps.
ScanOptions options() { return ScanOptions({.workerCount = 4, .fileNodeThreshold = 0}); }

ScanResult scanned(const char* path) {
  ScanResult result = DiskScanner().scan(path, options());
  result.links->anchor(result.root, "");
  return result;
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

void freshScan(benchmark::State& state, const char* variable) {
  const char* path = corpus(state, variable);
  if (!path) return;
  for (auto _ : state) benchmark::DoNotOptimize(DiskScanner().scan(path, options()).bytes);
}

void refreshFolder(benchmark::State& state) {
  const char* path = corpus(state, "KELVRA_REFRESH_FOLDER");
  if (!path) return;
  const ScanResult tree = scanned(path);
  for (auto _ : state) {
    const std::optional<FolderListing> listing = FolderListing::read(path, options());
    if (!listing) state.SkipWithError("could not list the folder");
    if (!listing) break;
    benchmark::DoNotOptimize(tree.root->refresh(*listing, {}, *tree.links).changed);
  }
}

void spliceSubtree(benchmark::State& state) {
  const char* path = corpus(state, "KELVRA_SPLICE_TREE");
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

BENCHMARK_CAPTURE(freshScan, refreshFolder, "KELVRA_REFRESH_FOLDER")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(refreshFolder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK_CAPTURE(freshScan, spliceTree, "KELVRA_SPLICE_TREE")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(spliceSubtree)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
