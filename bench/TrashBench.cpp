// Trashes every item named in a list (one path a line) through the trash service, as one
// plan, then undoes the batch; prints items per second of both. Run by
// bench/trash_vs_peers.sh next to mv and trash-put of the same items.
//
//   TrashBench <home> <list> files|folders
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/FileManager.h"
#include "trash/TrashService.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <home> <list> files|folders\n", argv[0]);
    return 2;
  }
  const std::string home = argv[1];
  const bool folders = std::string(argv[3]) == "folders";
  TrashKit::DeletionPlan plan;
  std::ifstream list(argv[2]);
  for (std::string path; std::getline(list, path);) plan.allowed.push_back({path, 1, folders});

  const auto history = TrashKit::RemovalHistory::make(home + "/Library/Application Support/Kelvra/Removals");
  TrashKit::TrashService service(Platform::FileManager::defaultManager(), 10, nullptr, history);
  using Clock = std::chrono::steady_clock;
  const auto seconds = [](Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); };

  auto start = Clock::now();
  const TrashKit::TrashOutcome outcome = service.trash(plan, "bench", std::nullopt, home, std::nullopt);
  const double trashing = seconds(start);
  start = Clock::now();
  const TrashKit::RestoreOutcome undone = service.undoLast();
  const double undoing = seconds(start);

  const auto items = static_cast<double>(plan.allowed.size());
  std::printf("service trash: %zu moved, %zu failed, %.3f s, %.0f items/s\n", outcome.receipts.size(),
              outcome.failures.size(), trashing, items / trashing);
  std::printf("service undo:  %zu back, %zu failed, %.3f s, %.0f items/s\n", undone.restored.size(),
              undone.failures.size(), undoing, items / undoing);
  return outcome.failures.empty() && undone.failures.empty() ? 0 : 1;
}
