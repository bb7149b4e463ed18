// Queries per second of the plain-English parser over 10,000 queries made from its own
// vocabulary, and the slowest single query of that corpus.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "diskscan/SearchQueryParser.h"

namespace {

using DiskScanKit::SearchQueryParser;

// Builds 10,000 queries on the first call and hands the same vector to both benchmarks after that.
// One piece is drawn from each slot in a fixed order, so a query has zero to seven pieces, and an
// empty or repeated query can occur. ParseCorpus times whole passes over them; SlowestQuery times
// them one by one to find the worst.
const std::vector<std::string>& corpus() {
  static const std::vector<std::string> queries = [] {
    const std::vector<std::vector<std::string>> slots = {
        {"", "show me", "find all my", "please list the", "i need"},
        {"", "large", "the biggest", "tiny", "largest first"},
        {"", "pdfs", "photos", "screen recordings", "disk image files", "apps", "folders", "docs"},
        {"", "over 1.5 gb", "under 200mb", "between 1 and 2 gb", ">=2g", "5gb+", "10 kb or less"},
        {"", "older than 2 years", "in the last 3 days", "from 2019 to 2021", "not modified in over 6 months",
         "between november and february", "last week", "3 weeks ago", "since january", "march 2024"},
        {"", "from gmail", "from drive", "sent via slack", "downloaded from https://example.com/x",
         "from github.com", "via google drive"},
        {"", "tax", "\"project plan\"", "report 2023", "budget.xlsx?", "notes", "photo album", ".jpg"},
    };
    // The fixed seed, with a plain remainder instead of a library distribution, gives the same
    // corpus in each run, so results can be compared.
    std::mt19937 random(22);
    std::vector<std::string> made;
    made.reserve(10'000);
    while (made.size() < 10'000) {
      std::string query;
      for (const auto& slot : slots) {
        const std::string& piece = slot[random() % slot.size()];
        // An empty piece leaves its slot out, and skipping it here avoids a doubled or trailing
        // space.
        if (piece.empty()) continue;
        if (!query.empty()) query += ' ';
        query += piece;
      }
      made.push_back(query);
    }
    return made;
  }();
  return queries;
}

SearchQueryParser parser() {
  // A fixed date and first weekday, not the clock's, keep the parser's inputs the same whatever
  // day the benchmark runs.
  Platform::Calendar calendar;
  calendar.firstWeekday = Platform::Weekday::monday;
  return SearchQueryParser(Platform::Date::fromUnix(1742032800), calendar);
}

void ParseCorpus(benchmark::State& state) {
  const SearchQueryParser reader = parser();
  for (auto _ : state) {
    for (const auto& query : corpus()) benchmark::DoNotOptimize(reader.parse(query));
  }
  // One iteration is a whole pass, so 3 iterations count as 30,000 queries.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * corpus().size()));
}
BENCHMARK(ParseCorpus)->Unit(benchmark::kMillisecond);

// The best of five timings of each query; the counter is the worst of those.
void SlowestQuery(benchmark::State& state) {
  const SearchQueryParser reader = parser();
  double slowest = 0;
  std::string which;
  for (auto _ : state) {
    for (const auto& query : corpus()) {
      // Starts above any real timing, in microseconds; timings of 9, 4, 5, 4 and 30 leave 4, which
      // drops interruptions by other work.
      double best = 1e9;
      for (int run = 0; run < 5; ++run) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(reader.parse(query));
        best = std::min(best, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
      }
      if (best > slowest) {
        slowest = best;
        which = query;
      }
    }
  }
  state.counters["slowest_us"] = slowest;
  std::fprintf(stderr, "slowest query (%.1f us): %s\n", slowest, which.c_str());
}
// A single pass is enough, as it already parses each query five times; the reported time covers
// all 50,000 parses.
BENCHMARK(SlowestQuery)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
