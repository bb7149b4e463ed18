// Scan snapshots and the disk report.
//
// First, the comparison against its peer, without a corpus: two snapshots of 50,000
// folders (a tree shaped like bench/make_tree.py's, one folder name in ten not ASCII;
// later every 7th folder grew by 1 MB, every 11th is gone with what it held, every 13th
// got a new folder of 2 MB, totals carried up the tree) are stored as JSON, then compared in
// interleaved rounds by SnapshotDiff::changes and by bench/snapshot_diff.py, a plain
// Python dict diff of the same two files (run as its own process, timing only its diff
// of the loaded snapshots, as only ours is timed). Prints the medians of both, wall and
// CPU, our peak memory growth during one comparison, and the ratio.
//
// Then a Google Benchmark of the scanner benchmark's corpus ($KELVRA_SCAN_CORPUS, made
// with bench/make_tree.py outside /tmp), scanned once with a node per file.
// Snapshots are made, saved, loaded and compared with minimums 0 and 10,000,000; the
// reports list 1,000 folders and files. Counters: the stored file's bytes, the
// snapshot's entries and the growth of peak resident memory during one run of the
// operation (VmHWM reset through /proc/self/clear_refs).
// Run: cmake --preset default -B build/bench -DKELVRA_BENCH=ON &&
//      cmake --build build/bench -j3 --target SnapshotBench &&
//      KELVRA_SCAN_CORPUS=/srv/corpus build/bench/bench/SnapshotBench
// (without the corpus only the comparison with its peer runs).
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "PeerRounds.h"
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
    const ScanOptions options({.workerCount = 4});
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

// Runs `body` with the peak reset and gives how far the peak rose above the resident
// memory before it, in MB. Free heap pages go back to the system first, or the operation
// would reuse them unseen.
template <class Body>
double peakGrowthMB(Body&& body) {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  const double before = statusKB("VmRSS:");
  body();
  return (statusKB("VmHWM:") - before) / 1024.0;
}

template <class Body>
void recordPeak(benchmark::State& state, Body&& body) {
  state.counters["peak growth MB"] = peakGrowthMB(std::forward<Body>(body));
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
  const ScanSnapshot later({.rootPath = earlier.rootPath(),
                            .date = when + 3600,
                            .totalBytes = earlier.totalBytes(),
                            .minimumBytes = earlier.minimumBytes(),
                            .entries = changed});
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

// ---- The comparison against its peer ----------------------------------------------

constexpr int peerFolders = 50'000;

// The two snapshots of the peer comparison (see the top of this file).
std::pair<ScanSnapshot, ScanSnapshot> peerSnapshots() {
  struct Folder {
    std::string path;
    int parent;
    std::int64_t own;
  };
  std::vector<Folder> folders{{"/Users/someone", -1, 4096}};
  const int fan = 15;  // make_tree.py's fan-out for 50,000 folders in 4 levels
  for (std::size_t next = 0; folders.size() < peerFolders; ++next)
    for (int i = 0; i < fan && folders.size() < peerFolders; ++i) {
      const auto n = static_cast<std::int64_t>(folders.size());
      char name[32];
      std::snprintf(name, sizeof name, n % 10 == 3 ? "\u00e9t\u00e9 %03d" : "d%03d", i);
      folders.push_back({folders[next].path + "/" + name, static_cast<int>(next), 4096 * (1 + (n * 7919) % 1000)});
    }
  std::vector<std::int64_t> earlier(folders.size()), later(folders.size());
  std::vector<bool> gone(folders.size());
  ScanSnapshot::Entries added;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const Folder& folder = folders[i];
    gone[i] = (i % 11 == 10) || (folder.parent >= 0 && gone[static_cast<std::size_t>(folder.parent)]);
    const std::int64_t grown = folder.own + (i % 7 == 6 ? 1'000'000 : 0) + (i % 13 == 12 ? 2'000'000 : 0);
    if (!gone[i] && i % 13 == 12) added[folder.path + "/new"] = 2'000'000;
    for (int at = static_cast<int>(i); at >= 0; at = folders[static_cast<std::size_t>(at)].parent) {
      earlier[static_cast<std::size_t>(at)] += folder.own;
      if (!gone[i]) later[static_cast<std::size_t>(at)] += grown;
    }
  }
  ScanSnapshot::Entries before, after = added;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    before[folders[i].path] = earlier[i];
    if (!gone[i]) after[folders[i].path] = later[i];
  }
  const std::string root = folders.front().path;
  return {ScanSnapshot({.rootPath = root, .date = when, .totalBytes = earlier.front(), .entries = std::move(before)}),
          ScanSnapshot(
              {.rootPath = root, .date = when + 3600, .totalBytes = later.front(), .entries = std::move(after)})};
}

void compareWithPeer() {
  using Bench::median, Bench::seconds;
  constexpr int rounds = 7, repeat = 5;
  constexpr std::int64_t limit = 1'000;
  Testing::ScratchFolder scratch;
  std::size_t storedEntries = 0;
  {
    const auto [earlier, later] = peerSnapshots();
    storedEntries = earlier.entries().size();
    scratch.write("earlier.json", earlier.json());
    scratch.write("later.json", later.json());
  }
  const auto load = [](const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return ScanSnapshot::fromJSON(std::string(std::istreambuf_iterator<char>(in), {}));
  };
  const ScanSnapshot earlier = load(scratch / "earlier.json"), later = load(scratch / "later.json");
  const std::string script = (std::filesystem::path(__FILE__).parent_path() / "snapshot_diff.py").string();
  const std::string command = "python3 '" + script + "' '" + scratch / "earlier.json" + "' '" + scratch / "later.json" +
                              "' --repeat " + std::to_string(repeat) + " --limit " + std::to_string(limit);

  std::vector<double> ours, oursCPU, peer, peerCPU;
  std::size_t found = 0, peerFound = 0;
  double peerPeakMB = 0;
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < repeat; ++i) {
      const double wall = seconds(CLOCK_MONOTONIC), cpu = seconds(CLOCK_THREAD_CPUTIME_ID);
      found = SnapshotDiff::changes(earlier, later, 1, limit).size();
      oursCPU.push_back(seconds(CLOCK_THREAD_CPUTIME_ID) - cpu);
      ours.push_back(seconds(CLOCK_MONOTONIC) - wall);
    }
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run " + command);
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    if (::pclose(pipe) != 0) throw std::runtime_error("the peer failed: " + command);
    const nlohmann::json report = nlohmann::json::parse(output);
    for (const double seconds : report["seconds"]) peer.push_back(seconds);
    for (const double seconds : report["cpuSeconds"]) peerCPU.push_back(seconds);
    peerFound = report["changes"];
    peerPeakMB = report["peakBytes"].get<double>() / 1e6;
  }
  const double peak = peakGrowthMB([&] { benchmark::DoNotOptimize(SnapshotDiff::changes(earlier, later, 1, limit)); });
  double load1[1] = {0};
  ::getloadavg(load1, 1);
  std::printf("Comparing two snapshots of %zu folders, %d rounds of %d runs each, load %.1f:\n", storedEntries, rounds,
              repeat, load1[0]);
  std::printf("  SnapshotDiff::changes   %8.2f ms wall %8.2f ms CPU  (%zu changes listed, peak growth %.1f MB)\n",
              median(ours) * 1e3, median(oursCPU) * 1e3, found, peak);
  std::printf("  Python dict diff (peer) %8.2f ms wall %8.2f ms CPU  (%zu changes listed, heap peak %.1f MB)\n",
              median(peer) * 1e3, median(peerCPU) * 1e3, peerFound, peerPeakMB);
  std::printf("  ratio to the peer: %.2fx wall, %.2fx CPU\n\n", median(ours) / median(peer),
              median(oursCPU) / median(peerCPU));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) { return Bench::mainAfter(compareWithPeer, argc, argv); }
