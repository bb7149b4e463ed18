/*
 * Holds what both ends of the privileged service share: an on/off switch, the table of messages,
 * and the rule for which accounts are served. The interface is built from the table, so a method
 * added there is declared with its kinds. The account lookups supply the facts that accepts
 * judges.
 */
#include "trash/PrivilegedTrash.h"

#include "platform/Accounts.h"
#include "platform/Mutex.h"
#include "platform/UnicodeText.h"
#include "trash/DeletionGuardPaths.h"

namespace TrashKit::PrivilegedTrash {
namespace {

constexpr std::uint32_t rootUser = 0;
constexpr std::uint32_t guestUser = 201;
constexpr gid_t administratorsGroup = 80;

// The switch and its lock; constant-initialised, so made before any use.
Platform::Mutex enabledLock;
// Off until setEnabled turns it on.
bool enabled KELVRA_GUARDED_BY(enabledLock) = false;

}  // namespace

bool isEnabled() {
  Platform::MutexLock lock(enabledLock);
  return enabled;
}

// Affects later reads of the switch; a call already past its check goes on.
void setEnabled(bool value) {
  Platform::MutexLock lock(enabledLock);
  enabled = value;
}

const std::vector<Method>& methods() {
  using Platform::Xpc::Kind;
  // Each signature lists the argument kinds first, then the reply kinds.
  static const std::vector<Method> all{
      {Selector::moveToTrash, {{Kind::textArray, Kind::numberArray}, {Kind::textArray, Kind::textArray}}},
      {Selector::putBack, {{Kind::text, Kind::text}, {Kind::text}}},
      {Selector::helperVersion, {{}, {Kind::text}}},
      {Selector::switchDaemon, {{Kind::text, Kind::boolean}, {Kind::text}}},
      {Selector::heldFiles, {{Kind::int64}, {Kind::data}}},
      {Selector::restartHolder, {{Kind::int32}, {Kind::text}}},
  };
  return all;
}

Platform::Xpc::Interface interface() {
  Platform::Xpc::Interface protocol;
  for (const Method& method : methods()) protocol.declare(std::string(method.selector), method.signature);
  return protocol;
}

bool accepts(std::uint32_t user, const std::optional<std::string>& home, bool isAdministrator) {
  if (user == rootUser || user == guestUser) return false;
  // An account without a known home is refused.
  if (!home) return false;
  if (!isAdministrator) return false;
  const std::string normalized = DeletionGuard::normalize(*home);
  if (!normalized.starts_with("/Users/")) return false;
  // Compared without regard to case and as a whole: "/Users/Guest" is refused, "/Users/Guest2" is
  // not.
  return Platform::lowercased(normalized) != "/users/guest";
}

std::optional<std::string> home(std::uint32_t user) { return Platform::Accounts::homeFolder(user); }

bool isAdministrator(std::uint32_t user) { return Platform::Accounts::isMember(user, administratorsGroup); }

}  // namespace TrashKit::PrivilegedTrash
