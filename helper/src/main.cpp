// KelvraHelper: the root daemon that serves the application's privileged requests.
#include <cstdlib>
#include <memory>

#include "Helper.h"
#include "HelperContext.h"
#include "Idle.h"
#include "Listener.h"
#include "platform/MainQueue.h"
#include "trash/PrivilegedTrash.h"
#include "trash/PrivilegedTrashMove.h"

namespace PrivilegedTrash = TrashKit::PrivilegedTrash;

int main() {
  using namespace KelvraHelper;
  log();

  // Connections' threads use these until the process ends, so they are never destroyed.
  static const HelperContext context = HelperContext::ofThisProcess();
  static Idle idle(context.idleSeconds);
  static const Listener delegate(context, idle);
  // A helper that ended between two renames left items in pin folders: return them first.
  PrivilegedTrash::recoverStranded(*context.ledger);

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
  listener->setRefusalHandler([](uid_t user) { delegate.refused(user); });
  listener->resume();

  idle.schedule();
  log().info("Kelvra's helper started");
  Platform::MainQueue::shared().run();
}
