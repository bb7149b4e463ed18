/*
 * Vets each new connection by the caller's user id, home folder and administrator standing. An
 * accepted one gets a Service of its own, and Idle hears of its start and its end.
 */
#include "Listener.h"

#include <memory>

#include "Helper.h"
#include "Service.h"
#include "trash/PrivilegedTrash.h"

namespace KelvraHelper {

namespace PrivilegedTrash = TrashKit::PrivilegedTrash;

bool Listener::shouldAcceptNewConnection(Platform::Xpc::Connection& connection) const {
  connection.setCodeSigningRequirement(Platform::CodeSigning::Requirement::parse(PrivilegedTrash::clientRequirement));
  const std::uint32_t user = connection.effectiveUserIdentifier();
  const auto home = PrivilegedTrash::home(user);
  const bool isAdministrator = PrivilegedTrash::isAdministrator(user);
  // The home is tested here as well because it is dereferenced below.
  if (!PrivilegedTrash::accepts(user, home, isAdministrator) || !home) {
    refused(user);
    return false;
  }
  connection.setExportedInterface(PrivilegedTrash::interface());
  auto service = std::make_shared<const Service>(context_, user, *home);
  // The closure shares ownership of the service, which therefore lives as long as the closure
  // does.
  connection.setExportedObject(
      [service](const Platform::Xpc::Message& message, const Platform::PropertyList::Allowance& more) {
        return service->dispatch(message, more);
      });
  connection.setInvalidationHandler([&idle = idle_] { idle.ended(); });
  // Counted before the connection resumes, so its end cannot be queued ahead of its beginning.
  idle_.began();
  connection.resume();
  return true;
}

void Listener::refused(std::uint32_t user) const { log().error("Refused a connection from user %{public}u", {user}); }

}  // namespace KelvraHelper
