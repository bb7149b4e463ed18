// Google Benchmark of whole scans of one corpus (warm cache), by worker count and node
// threshold. The corpus is $KELVRA_SCAN_CORPUS, made with bench/make_tree.py outside
// /tmp. For wall time and peak memory next to du and gdu, use scan_vs_peers.py; for
// CPU time next to a bare getdents64+statx walker (BareWalker.cpp), scan_vs_walker.py.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "diskscan/DiskScanner.h"

namespace {

void scanCorpus(benchmark::State& state) {
  const char* corpus = std::getenv("KELVRA_SCAN_CORPUS");
  if (!corpus || !*corpus) {
    state.SkipWithError("set KELVRA_SCAN_CORPUS to a corpus folder");
    return;
  }
  DiskScanKit::ScanOptions options({.workerCount = state.range(0), .fileNodeThreshold = state.range(1)});
  std::int64_t files = 0;
  for (auto _ : state) {
    const DiskScanKit::ScanResult result = DiskScanKit::DiskScanner().scan(corpus, options);
    files = result.files;
    benchmark::DoNotOptimize(result.bytes);
  }
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsIterationInvariantRate);
}

// Workers 1, 2, 4 and 8; threshold 0 (a node per file) and 1 MiB (folders only, here).
BENCHMARK(scanCorpus)
    ->ArgsProduct({{1, 2, 4, 8}, {0, 1 << 20}})
    ->ArgNames({"workers", "threshold"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
