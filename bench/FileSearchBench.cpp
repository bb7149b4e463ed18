// Tree search over 1,000,000 nodes (1,000 folders of 999 files).
//
// First, the walk against its peer: a name query run over the tree by FileSearch::run
// and, in interleaved rounds, the same name test (the search's own PreparedQuery) run
// by a plain loop over a vector of the same names. Prints the medians and the ratio.
//
// Then a Google Benchmark: nodes per second for a name query, a size query and a date
// query. The date query reads its dates through an in-memory reader, so it measures the
// search's own work: collecting candidates with their paths, batching and assembling;
// the disk's speed is another matter.
// Run: cmake --preset default -B build/bench -DKELVRA_BENCH=ON &&
//      cmake --build build/bench -j3 --target FileSearchBench && build/bench/bench/FileSearchBench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "PeerRounds.h"
#include "search/PreparedQuery.h"
#include "diskscan/FileSearch.h"

namespace {
using namespace DiskScanKit;

constexpr int folders = 1000;
constexpr int filesPerFolder = 999;
constexpr std::int64_t nodes = folders * (filesPerFolder + 1);

const FileNode::Ptr& tree() {
  static const FileNode::Ptr root = [] {
    auto top = std::make_shared<FileNode>("/Users/someone", true);
    std::int64_t n = 0;
    for (int f = 0; f < folders; ++f) {
      auto folder = std::make_shared<FileNode>("Project " + std::to_string(f), true, top);
      top->addChild(folder);
      for (int i = 0; i < filesPerFolder; ++i, ++n) {
        std::string name = n % 3 == 0 ? "Screenshot " + std::to_string(n) + ".PNG" : "notes-" + std::to_string(n) + ".txt";
        auto file = std::make_shared<FileNode>(std::move(name), false, folder);
        folder->addChild(file);
        file->addBytesUpTheChain(4096 * (1 + (n * 7919) % 1000));
      }
    }
    return top;
  }();
  return root;
}

void search(benchmark::State& state, const FileQuery& query, const FileSearch::Options& options = {}) {
  const auto& root = tree();
  std::int64_t matched = 0;
  for (auto _ : state) matched = FileSearch::run(query, *root, 100, options).totalMatched;
  state.counters["matched"] = static_cast<double>(matched);
  state.SetItemsProcessed(state.iterations() * nodes);
}

void BM_NameQuery(benchmark::State& state) {
  FileQuery query;
  query.text = "shot 12 .png";
  search(state, query);
}

void BM_SizeQuery(benchmark::State& state) {
  search(state, FileQuery::largeFiles(3'000'000));
}

void BM_DateQuery(benchmark::State& state) {
  FileQuery query;
  query.kind = FileQuery::Kind::filesOnly;
  query.text = ".txt";
  query.modified = DateBounds{Platform::Date(700'000'000), std::nullopt};
  FileSearch::Options options;
  // No cache, so every run asks for every date.
  options.dates = std::make_shared<ModificationDates>(0, 0, Platform::wallNow, [](const std::string& path) {
    return std::optional(Platform::Date(static_cast<double>(699'999'000 + path.size() * 100)));
  });
  search(state, query, options);
}

BENCHMARK(BM_NameQuery)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SizeQuery)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DateQuery)->Unit(benchmark::kMillisecond);

// ---- The walk against its peer --------------------------------------------------

void compareWithPeer() {
  using Bench::median, Bench::seconds;
  constexpr int rounds = 41;
  FileQuery query;
  query.text = "shot 12 .png";
  const auto& root = tree();
  std::vector<std::string> names;
  names.reserve(nodes);
  for (const auto& folder : root->children()) {
    names.emplace_back(folder->name());
    for (const auto& file : folder->children()) names.emplace_back(file->name());
  }

  std::vector<double> walk, walkCPU, loop, loopCPU;
  std::int64_t walkMatched = 0, loopMatched = 0;
  for (int round = 0; round < rounds; ++round) {
    double wall = seconds(CLOCK_MONOTONIC), cpu = seconds(CLOCK_THREAD_CPUTIME_ID);
    walkMatched = FileSearch::run(query, *root, 100).totalMatched;
    walkCPU.push_back(seconds(CLOCK_THREAD_CPUTIME_ID) - cpu);
    walk.push_back(seconds(CLOCK_MONOTONIC) - wall);

    wall = seconds(CLOCK_MONOTONIC), cpu = seconds(CLOCK_THREAD_CPUTIME_ID);
    FileSearch::PreparedQuery prepared(query);
    loopMatched = 0;
    for (const std::string& name : names) loopMatched += prepared.passesName(name);
    benchmark::DoNotOptimize(loopMatched);
    loopCPU.push_back(seconds(CLOCK_THREAD_CPUTIME_ID) - cpu);
    loop.push_back(seconds(CLOCK_MONOTONIC) - wall);
  }
  double load[1] = {0};
  ::getloadavg(load, 1);
  std::printf("Name query \"%s\" over %lld nodes, %d interleaved rounds, load %.1f:\n", query.text.c_str(),
              static_cast<long long>(nodes), rounds, load[0]);
  std::printf("  FileSearch::run        %8.2f ms wall %8.2f ms CPU  (%lld matched)\n", median(walk) * 1e3,
              median(walkCPU) * 1e3, static_cast<long long>(walkMatched));
  std::printf("  loop over names (peer) %8.2f ms wall %8.2f ms CPU  (%lld matched)\n", median(loop) * 1e3,
              median(loopCPU) * 1e3, static_cast<long long>(loopMatched));
  std::printf("  ratio to the peer: %.2fx wall, %.2fx CPU\n\n", median(walk) / median(loop),
              median(walkCPU) / median(loopCPU));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) { return Bench::mainAfter(compareWithPeer, argc, argv); }
