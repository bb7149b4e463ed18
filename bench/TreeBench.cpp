// The file tree at the size of a real disk: 1,000,000 named file nodes in 50,000
// folders. Build time and memory per node, the time to drop the tree, and the largest
// descendants of the whole tree.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>
#include <string>

#include "diskscan/FileNode.h"

namespace {
using namespace DiskScanKit;

constexpr int topFolders = 50;
constexpr int foldersPerTop = 999;  // 50 + 50 * 999 = 50,000 folders
constexpr int filesPerFolder = 20;  // 50,000 * 20 = 1,000,000 files

FileNode::Ptr addNode(const FileNode::Ptr& parent, std::string name, bool isDirectory) {
  auto node = std::make_shared<FileNode>(std::move(name), isDirectory, parent);
  parent->addChild(node);
  return node;
}

// Names like a real disk's: most short, some longer than a string keeps inline.
void addFiles(const FileNode::Ptr& folder, std::int64_t& counter) {
  std::int64_t bytes = 0;
  for (int i = 0; i < filesPerFolder; ++i) {
    const std::int64_t n = counter++;
    std::string name = (n % 4 == 0) ? "Screenshot 2024-05-" + std::to_string(n) + ".png" : "file" + std::to_string(n) + ".txt";
    auto file = addNode(folder, std::move(name), false);
    const std::int64_t size = 4096 * (1 + (n * 7919) % 1000);
    file->setTotalBytes(size);
    bytes += size;
  }
  folder->addBytesUpTheChain(bytes);
}

FileNode::Ptr buildTree() {
  auto root = std::make_shared<FileNode>("/Users/someone", true);
  std::int64_t counter = 0;
  for (int t = 0; t < topFolders; ++t) {
    auto top = addNode(root, "Folder " + std::to_string(t), true);
    addFiles(top, counter);
    for (int f = 0; f < foldersPerTop; ++f) addFiles(addNode(top, "sub" + std::to_string(f), true), counter);
  }
  return root;
}

// Small blocks in use plus the large ones malloc maps on their own.
std::size_t heapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

void BM_BuildTree(benchmark::State& state) {
  double perNode = 0;
  for (auto _ : state) {
    const std::size_t before = heapInUse();
    FileNode::Ptr root = buildTree();
    perNode = static_cast<double>(heapInUse() - before) / (1'000'000 + 50'000 + 1);
    state.PauseTiming();
    root.reset();
    state.ResumeTiming();
  }
  state.counters["bytesPerNode"] = perNode;
}
BENCHMARK(BM_BuildTree)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_DropTree(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    FileNode::Ptr root = buildTree();
    state.ResumeTiming();
    root.reset();
  }
}
BENCHMARK(BM_DropTree)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LargestDescendants(benchmark::State& state) {
  static const FileNode::Ptr root = buildTree();
  for (auto _ : state) benchmark::DoNotOptimize(root->largestDescendants(state.range(0), false));
}
BENCHMARK(BM_LargestDescendants)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
