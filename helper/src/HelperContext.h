#pragma once
// What the helper's code needs of the running process, made once by main before the
// listener resumes and then only read: the move ledger, the application bundle that
// encloses the helper, the clock of batch budgets, the launchctl it runs, the services
// it may restart and the other settings. Nothing the helper does reads a setting
// elsewhere, so a test gives one helper its own.
#include <memory>
#include <optional>
#include <string>

#include "trash/LaunchSwitch.h"
#include "trash/PrivilegedTrashFacts.h"
#include "trash/PrivilegedTrashHeldFiles.h"
#include "trash/PrivilegedTrashLedger.h"

namespace KelvraHelper {

struct HelperContext {
  /// The move ledger for PrivilegedTrash::ledgerFolder, owner root.
  std::shared_ptr<TrashKit::PrivilegedTrash::Ledger> ledger;
  /// The application bundle that encloses the helper, when it runs inside one.
  std::optional<std::string> appBundle;
  /// The monotonic clock that batch budgets are measured on.
  TrashKit::PrivilegedTrash::Clock now = TrashKit::PrivilegedTrash::monotonicNow;
  /// Seconds of idleness after which the process ends.
  double idleSeconds = 30.0;
  /// The program that switches launch daemons, and the seconds it may run.
  std::string launchctl{TrashKit::LaunchSwitch::launchctlPath};
  double launchctlTimeLimit = TrashKit::LaunchSwitch::launchctlTimeLimit;
  /// The holders that may be restarted, and whose executables other accounts may see.
  TrashKit::PrivilegedTrash::RestartableServices restartableServices =
      TrashKit::PrivilegedTrash::restartableServices();

  /// The running helper's context: the ledger in its folder, the bundle around the
  /// executable, and the settings read once from the environment (where
  /// KELVRA_RESTARTABLE_SERVICE names an executable, for tests and trials, the helper
  /// restarts that one alone).
  static HelperContext ofThisProcess();
};

/// The enclosing bundle of an executable: the path less its last three components, kept
/// only when its path extension is exactly "app".
std::optional<std::string> enclosingAppBundle(const std::string& resolvedExecutable);

}  // namespace KelvraHelper
