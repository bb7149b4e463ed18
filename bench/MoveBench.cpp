// The privileged mover on a batch of 1,000 root-owned files, next to mv(1) moving 1,000
// files laid out the same way, the two taking turns in each iteration: items per second
// with the move ledger empty and holding 5,000 entries. The mover costs the guard's
// checks and two renames per item, and per group of items one ledger write and one sync
// of each folder; mv only renames.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "testsupport/Scratch.h"
#include "trash/PrivilegedTrashMove.h"

extern char** environ;

namespace {
namespace PrivilegedTrash = TrashKit::PrivilegedTrash;

constexpr int batch = 1000;
constexpr uid_t user = 4242;

// A place with `batch` root-owned files, a home whose Trash belongs to `user`, and a
// ledger folder; everything goes with the object.
struct Fixture {
  Fixture() {
    ::chown(home.c_str(), user, user);
    ::chown(trash.c_str(), user, user);
    dir.folder("db");
    for (int i = 0; i < batch; ++i) paths.push_back(dir.write("Library/Application Support/item " + std::to_string(i), "x"));
  }
  Testing::ScratchFolder dir;
  const std::string home = dir.folder("Users/someone");
  const std::string trash = dir.folder("Users/someone/.Trash");
  const std::string place = dir.folder("Library/Application Support");
  std::vector<std::string> paths;
};

void fillLedger(PrivilegedTrash::Ledger& ledger, int entries, const std::string& trash) {
  // Fresh entries are kept by the pruning whether or not their items exist.
  std::vector<PrivilegedTrash::Ledger::Entry> all;
  for (int i = 0; i < entries; ++i)
    all.push_back({trash + "/earlier " + std::to_string(i), "/Library/Application Support/earlier " + std::to_string(i),
                   static_cast<std::uint64_t>(100000 + i), user, Platform::wallNow()});
  ::mkdir(ledger.folder().c_str(), 0700);
  const auto bytes = PrivilegedTrash::LedgerFormat::encode(all);
  FILE* file = std::fopen(ledger.file().c_str(), "wb");
  std::fwrite(bytes->data(), 1, bytes->size(), file);
  std::fclose(file);
}

double seconds(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// mv -n of every item into the Trash: false when mv could not be run or failed.
bool runMv(Fixture& fixture) {
  std::vector<char*> argv{const_cast<char*>("mv"), const_cast<char*>("-n")};
  for (std::string& path : fixture.paths) argv.push_back(path.data());
  std::string target = fixture.trash + "/";
  argv.push_back(target.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (::posix_spawnp(&pid, "mv", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The iteration time is the mover's; mv's rate from the same iterations is a counter.
void BM_MoveAllNextToMv(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0));
  std::int64_t moved = 0;
  double moverSeconds = 0, mvSeconds = 0;
  for (auto _ : state) {
    Fixture forMover, forMv;
    PrivilegedTrash::Ledger ledger(forMover.dir / "db/ledger", 0);
    fillLedger(ledger, entries, forMover.trash);
    const auto start = std::chrono::steady_clock::now();
    const auto results = PrivilegedTrash::moveAll({.paths = forMover.paths,
                                                   .home = forMover.home,
                                                   .user = user,
                                                   .roots = {forMover.place},
                                                   .isAdministrator = [](uid_t) { return true; }},
                                                  ledger);
    const auto moverDone = std::chrono::steady_clock::now();
    if (!runMv(forMv)) state.SkipWithError("mv failed");
    const auto mvDone = std::chrono::steady_clock::now();
    state.SetIterationTime(seconds(start, moverDone));
    moverSeconds += seconds(start, moverDone);
    mvSeconds += seconds(moverDone, mvDone);
    for (const auto& result : results) moved += std::holds_alternative<std::string>(result);
  }
  const double items = static_cast<double>(batch) * static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(items));
  state.counters["mover_items_per_s"] = items / moverSeconds;
  state.counters["mv_items_per_s"] = items / mvSeconds;
  state.counters["moved"] = static_cast<double>(moved) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MoveAllNextToMv)->Arg(0)->Arg(5000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
