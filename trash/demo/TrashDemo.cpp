// Trashes a small plan for the signed-in user through the trash service, prints the
// receipts, the failures and the removal record on disk, then undoes the batch. The
// demo's window on the trash service.
//
//   KelvraTrashDemo <home> <path>...
//
// A path ending in "/" is taken as a folder. The deletion guard makes the plan; items it
// refuses are listed with their reasons and are not touched. Items only root may move go
// through the helper's client, so the helper must be running (the tool carries the
// application's code identity).
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/FileManager.h"
#include "trash/DeletionGuard.h"
#include "trash/PrivilegedTrash.h"
#include "trash/PrivilegedTrashClient.h"
#include "trash/SystemExtensionsInside.h"
#include "trash/TrashService.h"

namespace {

using namespace TrashKit;

// `moved` says how a receipt's item went: "->" to the Trash, "<-" back from it.
void printOutcome(const std::vector<TrashReceipt>& receipts, const std::vector<TrashFailure>& failures,
                  const char* moved) {
  for (const TrashReceipt& receipt : receipts)
    std::printf("   %s\n      %s %s\n", receipt.originalPath.c_str(), moved, receipt.trashedPath.c_str());
  for (const TrashFailure& failure : failures)
    std::printf("   %s\n      stays: %s\n", failure.path.c_str(), failure.message.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <home> <path>...\n", argv[0]);
    return 2;
  }
  const std::string home = argv[1];
  std::vector<DeletionCandidate> candidates;
  for (int i = 2; i < argc; ++i) {
    std::string path = argv[i];
    const bool isDirectory = path.size() > 1 && path.back() == '/';
    if (isDirectory) path.pop_back();
    candidates.push_back({path, 0, isDirectory});
  }

  // The user allowed the administrator helper in the application's settings.
  PrivilegedTrash::setEnabled(true);
  TrashService::setPrivilegedMover(std::make_shared<PrivilegedTrashClient>(10));

  const DeletionPlan plan =
      DeletionGuard::plan(candidates, home, std::nullopt, std::string(SystemExtensionsInside::standardDatabase));
  for (const DeletionPlan::Refused& refused : plan.refused)
    std::printf("   refused by the guard: %s\n      %s\n", refused.candidate.path.c_str(),
                std::string(explanation(refused.reason)).c_str());

  const auto history = RemovalHistory::make(home + "/Library/Application Support/Kelvra/Removals");
  TrashService service(Platform::FileManager::defaultManager(), 10, nullptr, history);
  const TrashOutcome outcome = service.trash(plan, "demo", "a small plan", home, std::nullopt);
  std::printf("\n== Trashed through the service\n");
  printOutcome(outcome.receipts, outcome.failures, "->");

  std::printf("\n== The removal record\n");
  for (const RemovalRecord& record : history->records()) std::printf("%s\n", record.encoded().c_str());

  if (!outcome.batch) return 0;
  const RestoreOutcome undone = service.undo(*outcome.batch);
  std::printf("\n== Undone\n");
  printOutcome(undone.restored, undone.failures, "<-");
  std::printf("\n== The record after the undo\n");
  for (const RemovalRecord& record : history->records()) std::printf("%s\n", record.encoded().c_str());
  return undone.failures.empty() ? 0 : 1;
}
