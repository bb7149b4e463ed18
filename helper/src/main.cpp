// KelvraHelper: the root daemon that serves the application's privileged requests.
#include <cstdlib>
#include <memory>

#include "Helper.h"
#include "Idle.h"
#include "Listener.h"
#include "platform/MainBundle.h"
#include "platform/MainQueue.h"
#include "trash/DeletionGuardPaths.h"
#include "trash/PrivilegedTrash.h"
#include "trash/PrivilegedTrashMove.h"

namespace PrivilegedTrash = TrashKit::PrivilegedTrash;

int main() {
  using namespace KelvraHelper;
  log();

  std::optional<std::string> bundle;
  if (const auto executable = Platform::MainBundle::executablePath()) {
    if (const auto resolved = TrashKit::DeletionGuard::realPath(*executable)) bundle = enclosingAppBundle(*resolved);
  }
  setUp(std::move(bundle), std::make_unique<PrivilegedTrash::Ledger>(std::string(PrivilegedTrash::ledgerFolder), 0));
  // A helper that ended between two renames left items in pin folders: return them first.
  PrivilegedTrash::recoverStranded(ledger());

  static const Listener delegate;
  auto made = Platform::Xpc::Listener::forService(PrivilegedTrash::machService);
  if (!made) {
    log().error("Could not listen for its service: %{public}s", {made.errorText()});
    Platform::exitProcess(EXIT_FAILURE);
  }
  static std::unique_ptr<Platform::Xpc::Listener> listener = std::move(made).value();
  listener->setConnectionCodeSigningRequirement(
      Platform::CodeSigning::Requirement::parse(PrivilegedTrash::clientRequirement));
  listener->setDelegate([](Platform::Xpc::Connection& connection) {
    return delegate.shouldAcceptNewConnection(connection);
  });
  listener->resume();

  Idle::schedule();
  log().info("Kelvra's helper started");
  Platform::MainQueue::shared().run();
}
