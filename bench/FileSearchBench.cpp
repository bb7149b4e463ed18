// Tree search over 1,000,000 nodes (1,000 folders of 999 files): nodes per second for a
// name query, a size query and a date query. The date query reads its dates through an
// in-memory reader, so it measures the search's own work: collecting candidates with
// their paths, batching and assembling; the disk's speed is another matter.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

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

}  // namespace

BENCHMARK_MAIN();
