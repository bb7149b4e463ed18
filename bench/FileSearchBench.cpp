// Tree search over about a million nodes, in two shapes: flat (1,000 folders of 999
// files) and shaped like a real disk (50,000 and 5,000 folders of 20 files, nested as
// bench/make_tree.py nests them, their nodes cut from the scanner's arena in the order a
// scan lists them). With $KELVRA_SCAN_CORPUS set (a folder made by bench/make_tree.py,
// outside /tmp), that folder is scanned too and searched as one more tree: a million
// files is `bench/make_tree.py DEST --folders 50000 --files-per-folder 20 --depth 4`,
// whose nodes lie in a stretch of memory per folder as the scan's workers cut them, and
// each folder's list of children in another: there the walk mostly waits for memory.
//
// First, the search against its peer: a name query run over each tree by
// FileSearch::run and, in interleaved rounds, the same name test (the search's own
// PreparedQuery) run by a plain loop over a vector of the same names. Prints the medians
// and the ratio, with the load.
//
// Then a Google Benchmark: nodes per second for a name query, a size query and a date
// query over the flat tree. The date query reads its dates through an in-memory reader,
// so it measures the search's own work: collecting candidates with their paths,
// batching and assembling; the disk's speed is another matter.
// Run: cmake --preset default -B build/bench -DKELVRA_BENCH=ON &&
//      cmake --build build/bench -j3 --target FileSearchBench && build/bench/bench/FileSearchBench
// --peer-only ROUNDS [TREE] runs only the rounds against the peer, on the trees whose
// label starts with TREE (flat, disk50k, disk5k, scanned, "disk"): for callgrind, where
// FileSearch::run and loopOverNames are counted apart.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "PeerRounds.h"
#include "search/PreparedQuery.h"
#include "tree/NodeArena.h"
#include "diskscan/DiskScanner.h"
#include "diskscan/FileSearch.h"

namespace {
using namespace DiskScanKit;

constexpr int flatFolders = 1000;
constexpr int flatFilesPerFolder = 999;

// 1,000 folders of 999 files below one folder, cut from the scanner's arena as a scan
// worker cuts them (see diskTree).
const FileNode::Ptr& flatTree() {
  static const FileNode::Ptr root = [] {
    auto top = NodeArena::makeNode("/Users/someone", true, nullptr);
    FileNode::Children folders;
    for (int f = 0; f < flatFolders; ++f)
      folders.push_back(NodeArena::makeNode("Project " + std::to_string(f), true, top));
    top->setChildren(folders);
    std::int64_t n = 0;
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
      FileNode::Children files;
      for (int i = 0; i < flatFilesPerFolder; ++i, ++n) {
        const std::string name =
            n % 3 == 0 ? "Screenshot " + std::to_string(n) + ".PNG" : "notes-" + std::to_string(n) + ".txt";
        files.push_back(NodeArena::makeNode(name, false, *folder));
        files.back()->setTotalBytes(4096 * (1 + (n * 7919) % 1000));
      }
      (*folder)->setChildren(std::move(files));
    }
    for (const auto& folder : folders) {
      std::int64_t bytes = 0;
      for (const auto& file : folder->children()) bytes += file->totalBytes();
      folder->setTotalBytes(bytes);
      top->setTotalBytes(top->totalBytes() + bytes);
    }
    return top;
  }();
  return root;
}

// `folders` folders of 20 files, shaped as bench/make_tree.py shapes them: breadth
// first, 15 subfolders to a folder (four levels deep for 50,000 folders), each folder
// listing its 20 files and then its subfolders. The nodes are cut from the scanner's
// arena as a scan worker cuts them: a folder's together when it is listed, and the
// folders listed last found, first.
FileNode::Ptr diskTree(int folders) {
  constexpr int filesPerFolder = 20, fan = 15;
  // The subfolder count of every folder, in breadth-first order (the root first).
  std::vector<int> subfolders;
  for (int made = 1, level = 1; made < folders; level *= fan)
    for (int i = 0; i < level && made < folders; ++i) {
      subfolders.push_back(std::min(fan, folders - made));
      made += subfolders.back();
    }
  subfolders.resize(static_cast<size_t>(folders), 0);
  // The breadth-first position of each folder's first subfolder.
  std::vector<int> firstSubfolder(subfolders.size());
  for (size_t i = 0, next = 1; i < subfolders.size(); next += static_cast<size_t>(subfolders[i]), ++i)
    firstSubfolder[i] = static_cast<int>(next);

  auto root = NodeArena::makeNode("/Users/someone/corpus", true, nullptr);
  std::vector<std::pair<FileNode::Ptr, int>> pending{{root, 0}}, listed;
  while (!pending.empty()) {
    auto [folder, at] = std::move(pending.back());
    pending.pop_back();
    listed.emplace_back(folder, at);
    FileNode::Children children;
    char name[32];
    for (int j = 0; j < filesPerFolder; ++j) {
      std::snprintf(name, sizeof name, "f%04d.bin", j);
      children.push_back(NodeArena::makeNode(name, false, folder));
      children.back()->setTotalBytes(4096);
    }
    for (int i = 0; i < subfolders[static_cast<size_t>(at)]; ++i) {
      std::snprintf(name, sizeof name, "d%03d", i);
      children.push_back(NodeArena::makeNode(name, true, folder));
      pending.emplace_back(children.back(), firstSubfolder[static_cast<size_t>(at)] + i);
    }
    folder->setChildren(std::move(children));
  }
  // Totals as a finished scan leaves them, children before their folder.
  for (auto it = listed.rbegin(); it != listed.rend(); ++it) {
    std::int64_t bytes = 0;
    for (const auto& child : it->first->children()) bytes += child->totalBytes();
    it->first->setTotalBytes(bytes);
  }
  return root;
}

void search(benchmark::State& state, const FileQuery& query, const FileSearch::Options& options = {}) {
  const auto& root = flatTree();
  std::int64_t matched = 0;
  for (auto _ : state) matched = FileSearch::run(query, *root, 100, options).totalMatched;
  state.counters["matched"] = static_cast<double>(matched);
  state.SetItemsProcessed(state.iterations() * flatFolders * (flatFilesPerFolder + 1));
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

// ---- The search against its peer ------------------------------------------------

int peerRounds = 41;
// Only the trees whose label starts with this (--peer-only).
std::string onlyTree;

// The peer: the search's own name test over a plain vector of names. Not inlined, so
// that callgrind counts it apart.
[[gnu::noinline]] std::int64_t loopOverNames(const FileQuery& query, const std::vector<std::string>& names) {
  FileSearch::PreparedQuery prepared(query);
  std::int64_t matched = 0;
  for (const std::string& name : names) matched += prepared.passesName(name);
  return matched;
}

// The names of every node below `top`, in one vector.
std::vector<std::string> namesBelow(const FileNode& top) {
  std::vector<std::string> names;
  std::vector<const FileNode*> stack{&top};
  while (!stack.empty()) {
    const FileNode* node = stack.back();
    stack.pop_back();
    for (const auto& child : node->children()) {
      names.emplace_back(child->name());
      stack.push_back(child.get());
    }
  }
  return names;
}

void againstPeer(const std::string& shape, const FileNode& root, const std::vector<std::string>& texts) {
  using Bench::median, Bench::seconds;
  const std::vector<std::string> names = namesBelow(root);
  for (const std::string& text : texts) {
    FileQuery query;
    query.text = text;
    std::vector<double> walk, walkCPU, loop, loopCPU;
    std::int64_t walkMatched = 0, loopMatched = 0;
    for (int round = 0; round < peerRounds; ++round) {
      double wall = seconds(CLOCK_MONOTONIC), cpu = seconds(CLOCK_THREAD_CPUTIME_ID);
      walkMatched = FileSearch::run(query, root, 100).totalMatched;
      walkCPU.push_back(seconds(CLOCK_THREAD_CPUTIME_ID) - cpu);
      walk.push_back(seconds(CLOCK_MONOTONIC) - wall);

      wall = seconds(CLOCK_MONOTONIC), cpu = seconds(CLOCK_THREAD_CPUTIME_ID);
      loopMatched = loopOverNames(query, names);
      loopCPU.push_back(seconds(CLOCK_THREAD_CPUTIME_ID) - cpu);
      loop.push_back(seconds(CLOCK_MONOTONIC) - wall);
    }
    double load[1] = {0};
    ::getloadavg(load, 1);
    std::printf("%s, %zu nodes, query \"%s\", %d interleaved rounds, load %.1f:\n", shape.c_str(), names.size(),
                text.c_str(), peerRounds, load[0]);
    std::printf("  FileSearch::run        %8.2f ms wall %8.2f ms CPU  (%lld matched)\n", median(walk) * 1e3,
                median(walkCPU) * 1e3, static_cast<long long>(walkMatched));
    std::printf("  loop over names (peer) %8.2f ms wall %8.2f ms CPU  (%lld matched)\n", median(loop) * 1e3,
                median(loopCPU) * 1e3, static_cast<long long>(loopMatched));
    std::printf("  ratio to the peer: %.2fx wall, %.2fx CPU\n\n", median(walk) / median(loop),
                median(walkCPU) / median(loopCPU));
    std::fflush(stdout);
  }
}

void compareWithPeer() {
  const auto wanted = [](std::string_view shape) { return shape.starts_with(onlyTree); };
  if (wanted("flat")) againstPeer("flat: 1,000 folders of 999 files", *flatTree(), {"shot 12 .png", "zzz"});
  if (wanted("disk50k")) againstPeer("disk50k: 50,000 folders of 20 files", *diskTree(50'000), {"f0012", "zzz"});
  if (wanted("disk5k")) againstPeer("disk5k: 5,000 folders of 20 files", *diskTree(5'000), {"f0012", "zzz"});
  const char* corpus = std::getenv("KELVRA_SCAN_CORPUS");
  if (corpus && *corpus && wanted("scanned")) {
    const ScanResult scanned = DiskScanner().scan(corpus, ScanOptions({}));
    againstPeer(std::string("scanned: ") + corpus, *scanned.root, {"f0012", "zzz"});
  }
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "--peer-only") == 0) {
    peerRounds = std::atoi(argv[2]);
    if (argc == 4) onlyTree = argv[3];
    compareWithPeer();
    return 0;
  }
  return Bench::mainAfter(compareWithPeer, argc, argv);
}
