#pragma once
// What the benchmarks that run rounds against a peer share: clocks, medians, and a
// main that runs those rounds before the Google Benchmarks of the program.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <vector>

namespace Bench {

/// Seconds on `clock`: CLOCK_MONOTONIC for wall time, CLOCK_THREAD_CPUTIME_ID for the
/// calling thread's CPU time.
inline double seconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

/// The median of `values` (the upper middle one of an even count); 0 for none.
inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
  return values[values.size() / 2];
}

/// Runs `againstPeer`, then the program's Google Benchmarks as BENCHMARK_MAIN would.
inline int mainAfter(void (*againstPeer)(), int argc, char** argv) {
  againstPeer();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace Bench
