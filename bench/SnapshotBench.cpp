// Google Benchmark of scan snapshots and the disk report over the scanner benchmark's
// corpus ($KELVRA_SCAN_CORPUS, made with shared/tools/make-tree outside /tmp), scanned
// once with a node per file. Snapshots are made, saved, loaded and compared with
// minimums 0 and 10,000,000; the reports list 1,000 folders and files. Counters: the
// stored file's bytes, the snapshot's entries and the growth of peak resident memory
// during one run of the operation (VmHWM reset through /proc/self/clear_refs).
// Run: cmake --preset default -B build/bench -DKELVRA_BENCH=ON &&
//      cmake --build build/bench -j3 --target SnapshotBench &&
//      KELVRA_SCAN_CORPUS=/srv/corpus build/bench/bench/SnapshotBench
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "diskscan/DiskScanner.h"
#include "diskscan/ScanReport.h"
#include "diskscan/SnapshotDiff.h"
#include "diskscan/SnapshotStore.h"
#include "testsupport/Scratch.h"

namespace {
using namespace DiskScanKit;

const FileNode::Ptr& corpusTree() {
  static const FileNode::Ptr root = [] {
    const char* corpus = std::getenv("KELVRA_SCAN_CORPUS");
    if (!corpus || !*corpus) return FileNode::Ptr();
    const ScanOptions options(4, 131072, true, false, 0, ScanOptions::defaultSkippedPaths(),
                              ScanOptions::defaultSkippedNames(), 0.1, 30);
    return DiskScanner().scan(corpus, options).root;
  }();
  return root;
}

// Kilobytes of a /proc/self/status line ("VmRSS:", "VmHWM:").
double statusKB(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(key)) return std::stod(line.substr(key.size()));
  return 0;
}

// Runs `body` once more with the peak reset and records how far the peak rose above
// the resident memory before it. Free heap pages go back to the system first, or the
// operation would reuse them unseen.
template <class Body>
void recordPeak(benchmark::State& state, Body&& body) {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  const double before = statusKB("VmRSS:");
  body();
  state.counters["peak growth MB"] = (statusKB("VmHWM:") - before) / 1024.0;
}

bool haveCorpus(benchmark::State& state) {
  if (corpusTree()) return true;
  state.SkipWithError("set KELVRA_SCAN_CORPUS to a corpus folder");
  return false;
}

const Platform::Date when(757'382'400.5);

void makeSnapshot(benchmark::State& state) {
  if (!haveCorpus(state)) return;
  std::size_t entries = 0;
  for (auto _ : state) entries = ScanSnapshot(*corpusTree(), when, state.range(0)).entries().size();
  state.counters["entries"] = static_cast<double>(entries);
  recordPeak(state, [&] { benchmark::DoNotOptimize(ScanSnapshot(*corpusTree(), when, state.range(0))); });
}

void saveSnapshot(benchmark::State& state) {
  if (!haveCorpus(state)) return;
  Testing::ScratchFolder scratch;
  const SnapshotStore store(scratch / "store");
  const ScanSnapshot snapshot(*corpusTree(), when, state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    const SnapshotInfo info = store.save(snapshot);
    state.PauseTiming();
    std::ifstream file(info.url, std::ios::ate | std::ios::binary);
    bytes = static_cast<std::size_t>(file.tellg());
    store.prune(snapshot.rootPath(), 0);
    state.ResumeTiming();
  }
  state.counters["file bytes"] = static_cast<double>(bytes);
  recordPeak(state, [&] { store.save(snapshot); });
}

void loadSnapshot(benchmark::State& state) {
  if (!haveCorpus(state)) return;
  Testing::ScratchFolder scratch;
  const SnapshotStore store(scratch / "store");
  const SnapshotInfo info = store.save(ScanSnapshot(*corpusTree(), when, state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(store.load(info));
  recordPeak(state, [&] { benchmark::DoNotOptimize(store.load(info)); });
}

void compareSnapshots(benchmark::State& state) {
  if (!haveCorpus(state)) return;
  const ScanSnapshot earlier(*corpusTree(), when, state.range(0));
  // The later scan: every seventh folder grew by 1 MB, every eleventh is gone.
  ScanSnapshot::Entries changed;
  std::size_t n = 0;
  for (const auto& [path, bytes] : earlier.entries()) {
    ++n;
    if (n % 11 == 0) continue;
    changed.emplace(path, n % 7 == 0 ? bytes + 1'000'000 : bytes);
  }
  const ScanSnapshot later(earlier.rootPath(), when + 3600, earlier.totalBytes(), earlier.minimumBytes(), changed, {});
  std::size_t found = 0;
  for (auto _ : state) found = SnapshotDiff::changes(earlier, later, 1, 1'000).size();
  state.counters["changes"] = static_cast<double>(found);
  recordPeak(state, [&] { benchmark::DoNotOptimize(SnapshotDiff::changes(earlier, later, 1, 1'000)); });
}

void htmlReport(benchmark::State& state) {
  if (!haveCorpus(state)) return;
  const ScanReport::Formats formats{"en_US", Platform::TimeZone()};
  std::size_t bytes = 0;
  for (auto _ : state) bytes = ScanReport::html(*corpusTree(), when, 1'000, std::nullopt, formats).size();
  state.counters["page bytes"] = static_cast<double>(bytes);
  recordPeak(state, [&] { benchmark::DoNotOptimize(ScanReport::html(*corpusTree(), when, 1'000, std::nullopt, formats)); });
}

void csvReport(benchmark::State& state) {
  if (!haveCorpus(state)) return;
  const ScanReport::Formats formats{"en_US", Platform::TimeZone()};
  std::size_t bytes = 0;
  for (auto _ : state) bytes = ScanReport::csv(*corpusTree(), when, 1'000, formats).size();
  state.counters["csv bytes"] = static_cast<double>(bytes);
  recordPeak(state, [&] { benchmark::DoNotOptimize(ScanReport::csv(*corpusTree(), when, 1'000, formats)); });
}

BENCHMARK(makeSnapshot)->Arg(0)->Arg(10'000'000)->ArgName("minimum")->Unit(benchmark::kMillisecond);
BENCHMARK(saveSnapshot)->Arg(0)->Arg(10'000'000)->ArgName("minimum")->Unit(benchmark::kMillisecond);
BENCHMARK(loadSnapshot)->Arg(0)->Arg(10'000'000)->ArgName("minimum")->Unit(benchmark::kMillisecond);
BENCHMARK(compareSnapshots)->Arg(0)->Arg(10'000'000)->ArgName("minimum")->Unit(benchmark::kMillisecond);
BENCHMARK(htmlReport)->Unit(benchmark::kMillisecond);
BENCHMARK(csvReport)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
