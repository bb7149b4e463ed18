// Google Benchmark of a live update next to a scan: measuring a folder and attaching it
// to a tree (hard links settled against the tree's ledger) against a fresh scan of the
// same folder. The folder is $KELVRA_SCAN_CORPUS, made with bench/make_tree.py outside
// /tmp (100,000 files: --folders 10000 --files-per-folder 10 --hardlinks 0.05).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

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

// Workers 2 and 4; a node per file, and files folded below 64 KiB.
BENCHMARK(freshScan)->ArgsProduct({{2, 4}, {0, 65536}})->ArgNames({"workers", "threshold"})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(measureAndAttach)->ArgsProduct({{2, 4}, {0, 65536}})->ArgNames({"workers", "threshold"})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
