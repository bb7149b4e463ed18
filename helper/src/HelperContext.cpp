/*
 * Gathers what the helper needs of its process into one HelperContext. The bundle is worked out
 * from the executable's resolved path, and a setting replaces the struct's default only where it
 * is present.
 */
#include "HelperContext.h"

#include "platform/MainBundle.h"
#include "platform/PathText.h"
#include "platform/Settings.h"
#include "trash/DeletionGuardPaths.h"
#include "trash/PrivilegedTrash.h"

namespace KelvraHelper {

namespace PrivilegedTrash = TrashKit::PrivilegedTrash;

HelperContext HelperContext::ofThisProcess() {
  HelperContext context;
  context.ledger = std::make_shared<PrivilegedTrash::Ledger>(std::string(PrivilegedTrash::ledgerFolder), 0);
  if (const auto executable = Platform::MainBundle::executablePath()) {
    // Resolved first, because the bundle is found by counting path components, which a symbolic
    // link would shift.
    if (const auto resolved = TrashKit::DeletionGuard::realPath(*executable))
      context.appBundle = enclosingAppBundle(*resolved);
  }
  if (const auto seconds = Platform::Settings::helperIdleSeconds()) context.idleSeconds = *seconds;
  if (Platform::Settings::helperClockStill()) {
    const Platform::Date start = PrivilegedTrash::monotonicNow();
    // The start is captured by value, so this clock gives the same instant on every call and no
    // time passes on it.
    context.now = [start] { return start; };
  }
  context.launchctl = TrashKit::LaunchSwitch::launchctlProgram();
  if (auto service = Platform::Settings::restartableService())
    context.restartableServices = {{std::move(*service), "a service under test"}};
  return context;
}

std::optional<std::string> enclosingAppBundle(const std::string& resolvedExecutable) {
  std::string path = resolvedExecutable;
  // Drops the file name and two folders: /Applications/Some.app/Contents/MacOS/tool becomes
  // /Applications/Some.app.
  for (int i = 0; i < 3; ++i) path = Platform::PathText::deletingLastPathComponent(path);
  if (Platform::PathText::pathExtension(path) != "app") return std::nullopt;
  return path;
}

}  // namespace KelvraHelper
