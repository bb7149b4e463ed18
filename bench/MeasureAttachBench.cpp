// Google Benchmark of a live update next to a scan: measuring a folder and attaching it
// to a tree (hard links settled against the tree's ledger) against a fresh scan of the
// same folder. The folder is $KELVRA_SCAN_CORPUS, made with bench/make_tree.py outside
// /tmp (100,000 files: --folders 10000 --files-per-folder 10 --hardlinks 0.05).
//
// measureSmallFolderAndAttach measures one small folder of the corpus (a folder without
// subfolders) on its own and attaches it, as an update that meets one new folder does,
// 500 times, every measurement staying in the tree: the time of one, and the resident
// memory each keeps (/proc/self/statm, freed heap given back first) over all but the
// first 50, which also make what the process keeps once (thread stacks, heaps).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "PeerRounds.h"
#include "diskscan/DiskScanner.h"
#include "diskscan/FileNode.h"
#include "diskscan/HardLinkLedger.h"

namespace {

using namespace DiskScanKit;

const char* corpus(benchmark::State& state) {
  const char* path = std::getenv("KELVRA_SCAN_CORPUS");
  if (!path || !*path) state.SkipWithError("set KELVRA_SCAN_CORPUS to a corpus folder");
  return path && *path ? path : nullptr;
}

ScanOptions options(const benchmark::State& state) {
  return ScanOptions({.workerCount = state.range(0), .fileNodeThreshold = state.range(1), .keptLive = true});
}

void freshScan(benchmark::State& state) {
  const char* path = corpus(state);
  if (!path) return;
  for (auto _ : state) benchmark::DoNotOptimize(DiskScanner().scan(path, options(state)).bytes);
}

void measureAndAttach(benchmark::State& state) {
  const char* path = corpus(state);
  if (!path) return;
  for (auto _ : state) {
    // A scanned tree to attach to: its top is a scan root, its ledger anchored.
    auto top = std::make_shared<FileNode>("/bench", true);
    HardLinkLedger links;
    links.anchor(top, "");
    std::optional<FileNode::Measured> measured = FileNode::measure(path, DiskScanner(), options(state));
    if (!measured || !FileNode::attach(*measured, top, links)) state.SkipWithError("could not measure and attach");
    benchmark::DoNotOptimize(top->totalBytes());
  }
}

// The first folder below `path`, depth first, that holds files and no folder.
std::string smallFolder(const std::string& path) {
  bool folders = false;
  bool files = false;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    if (entry.is_directory() && !entry.is_symlink()) {
      if (std::string found = smallFolder(entry.path()); !found.empty()) return found;
      folders = true;
    } else {
      files = true;
    }
  }
  return files && !folders ? path : std::string();
}

void measureSmallFolderAndAttach(benchmark::State& state) {
  const char* path = corpus(state);
  if (!path) return;
  const std::string small = smallFolder(path);
  if (small.empty()) return state.SkipWithError("no folder without subfolders in the corpus");
  auto top = std::make_shared<FileNode>("/bench", true);
  HardLinkLedger links;
  links.anchor(top, "");
  constexpr std::int64_t warm = 50;
  std::int64_t before = 0;
  std::int64_t attached = 0;
  for (auto _ : state) {
    if (attached == warm) {
      state.PauseTiming();
      ::malloc_trim(0);
      before = Bench::residentBytes();
      state.ResumeTiming();
    }
    // Each under a folder of its own, since they all bear the small folder's name.
    auto folder = std::make_shared<FileNode>(std::to_string(attached), true);
    FileNode::attach(folder, top);
    std::optional<FileNode::Measured> measured = FileNode::measure(small, DiskScanner(), options(state));
    if (!measured || !FileNode::attach(*measured, folder, links)) state.SkipWithError("could not measure and attach");
    ++attached;
  }
  ::malloc_trim(0);
  state.counters["B/folder"] = static_cast<double>(Bench::residentBytes() - before) / static_cast<double>(attached - warm);
}

// Workers 2 and 4; a node per file, and files folded below 64 KiB.
BENCHMARK(freshScan)->ArgsProduct({{2, 4}, {0, 65536}})->ArgNames({"workers", "threshold"})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(measureAndAttach)->ArgsProduct({{2, 4}, {0, 65536}})->ArgNames({"workers", "threshold"})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(measureSmallFolderAndAttach)->ArgsProduct({{4}, {0, 8192, -1}})->ArgNames({"workers", "threshold"})->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(500);

}  // namespace

BENCHMARK_MAIN();
