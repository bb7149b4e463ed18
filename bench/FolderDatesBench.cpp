// Google Benchmark of the newest date under the scanner benchmark's corpus
// ($KELVRA_SCAN_CORPUS, made with bench/make_tree.py outside /tmp): a walk with an
// empty answer cache, the cached second question, and, in the same run, the shell
// pipeline `find DEST -printf '%T@\n' | sort -n | tail -1`. The operating system's
// caches are warm for all three (the first iteration warms them).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <string>

#include "diskscan/FolderDates.h"

extern char** environ;

namespace {

const char* corpus(benchmark::State& state) {
  const char* path = std::getenv("KELVRA_SCAN_CORPUS");
  if (!path || !*path) state.SkipWithError("set KELVRA_SCAN_CORPUS to a corpus folder");
  return path && *path ? path : nullptr;
}

void newestUncached(benchmark::State& state) {
  const char* root = corpus(state);
  if (!root) return;
  DiskScanKit::FolderDates dates(60, std::numeric_limits<std::int64_t>::max());
  for (auto _ : state) {
    dates.forget();
    std::int64_t budget = dates.budget();
    const auto newest = dates.newest(root, budget);
    if (!newest) state.SkipWithError("the walk did not finish");
    state.counters["entries"] = static_cast<double>(dates.budget() - budget);
    benchmark::DoNotOptimize(newest);
  }
}

void newestCached(benchmark::State& state) {
  const char* root = corpus(state);
  if (!root) return;
  DiskScanKit::FolderDates dates(3600, std::numeric_limits<std::int64_t>::max());
  std::int64_t budget = dates.budget();
  if (!dates.newest(root, budget)) state.SkipWithError("the walk did not finish");
  for (auto _ : state) benchmark::DoNotOptimize(dates.newest(root, budget));
}

void findSortTail(benchmark::State& state) {
  const char* root = corpus(state);
  if (!root) return;
  // The folder goes in as an argument of the shell, never into its script.
  const char* script = "find \"$1\" -printf '%T@\\n' | sort -n | tail -1 >/dev/null";
  char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script),
                        const_cast<char*>("sh"), const_cast<char*>(root), nullptr};
  for (auto _ : state) {
    pid_t child = 0;
    if (::posix_spawn(&child, "/bin/sh", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("cannot start /bin/sh");
      return;
    }
    int status = 0;
    ::waitpid(child, &status, 0);
  }
}

BENCHMARK(newestUncached)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(newestCached)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(findSortTail)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
