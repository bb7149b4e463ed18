// Time of one move-ledger `add` on a ledger of 0 and of 5,000 fresh entries (the file is
// read whole, pruned and written whole, atomically, with fsync).
#include <benchmark/benchmark.h>

#include "platform/Date.h"
#include "platform/FileIO.h"
#include "platform/System.h"
#include "testsupport/Scratch.h"
#include "trash/PrivilegedTrashLedger.h"

namespace {
using TrashKit::PrivilegedTrash::Ledger;

void LedgerAdd(benchmark::State& state) {
  Testing::ScratchFolder scratch;
  Ledger ledger(scratch / "db", 0);
  const Platform::Date now = Platform::wallNow();
  std::vector<Ledger::Entry> entries;
  for (int i = 0; i < state.range(0); ++i)
    entries.push_back({"/Users/alice/.Trash/item " + std::to_string(i), "/Applications/Item " + std::to_string(i) + ".app",
                       static_cast<std::uint64_t>(1000 + i), 501, now});
  ledger.add({"/seed", "/seed", 1, 501, now});  // makes the folder
  const std::string start = *TrashKit::PrivilegedTrash::LedgerFormat::encode(entries);
  for (auto _ : state) {
    state.PauseTiming();
    if (const int error = Platform::writeFileAtomically(ledger.file(), start, 0600)) {
      state.SkipWithError(("cannot reset the ledger: " + Platform::errorText(error)).c_str());
      break;
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(ledger.add({"/Users/alice/.Trash/new", "/Applications/New.app", 7, 501, now}));
  }
}
BENCHMARK(LedgerAdd)->Arg(0)->Arg(5000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
