// The privileged mover on a batch of 1,000 root-owned files, next to mv(1) moving the
// same files: items per second with the move ledger empty and holding 5,000 entries.
// Each item costs the guard's checks, a ledger read and whole-file write (with fsync)
// and the rename; mv only renames.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

void BM_MoveAll(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0));
  std::int64_t moved = 0, items = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Fixture fixture;
    PrivilegedTrash::Ledger ledger(fixture.dir / "db/ledger", 0);
    fillLedger(ledger, entries, fixture.trash);
    state.ResumeTiming();
    const auto results = PrivilegedTrash::moveAll({.paths = fixture.paths,
                                                   .home = fixture.home,
                                                   .user = user,
                                                   .roots = {fixture.place},
                                                   .isAdministrator = [](uid_t) { return true; }},
                                                  ledger);
    state.PauseTiming();
    for (const auto& result : results) moved += std::holds_alternative<std::string>(result);
    items += batch;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(items);
  state.counters["moved"] = benchmark::Counter(static_cast<double>(moved) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_MoveAll)->Arg(0)->Arg(5000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_mv(benchmark::State& state) {
  std::int64_t items = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Fixture fixture;
    std::vector<char*> argv{const_cast<char*>("mv"), const_cast<char*>("-n")};
    for (std::string& path : fixture.paths) argv.push_back(path.data());
    std::string target = fixture.trash + "/";
    argv.push_back(target.data());
    argv.push_back(nullptr);
    state.ResumeTiming();
    pid_t pid;
    if (::posix_spawnp(&pid, "mv", nullptr, nullptr, argv.data(), environ) != 0) state.SkipWithError("no mv");
    int status = 0;
    ::waitpid(pid, &status, 0);
    items += batch;
  }
  state.SetItemsProcessed(items);
}
BENCHMARK(BM_mv)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
