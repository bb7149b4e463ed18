#pragma once
// What the helper and its client share: the service's names and code-signing
// requirements, the ledger's folder, the application's switch for the helper, the
// helper's interface, and the rules for accepting a caller.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/XpcMessage.h"

namespace TrashKit::PrivilegedTrash {

inline constexpr std::string_view machService = "com.kelvraworks.kelvra.helper";
/// Published for the application; nothing here reads it.
inline constexpr std::string_view plistName = "com.kelvraworks.kelvra.helper.plist";
inline constexpr std::string_view clientRequirement =
    "anchor apple generic and identifier \"com.kelvraworks.kelvra\" and certificate "
    "1[field.1.2.840.113635.100.6.2.6] and certificate leaf[field.1.2.840.113635.100.6.1.13] and certificate "
    "leaf[subject.OU] = \"X7K2M9P4Q1\"";
inline constexpr std::string_view helperRequirement =
    "anchor apple generic and identifier \"com.kelvraworks.kelvra.helper\" and certificate "
    "1[field.1.2.840.113635.100.6.2.6] and certificate leaf[field.1.2.840.113635.100.6.1.13] and certificate "
    "leaf[subject.OU] = \"X7K2M9P4Q1\"";
inline constexpr std::string_view ledgerFolder = "/private/var/db/com.kelvraworks.kelvra.helper";
/// Seconds one batch of moves may start items in.
inline constexpr double batchBudget = 40.0;

/// The selectors of KelvraHelperProtocol.
namespace Selector {
inline constexpr std::string_view moveToTrash = "moveToTrash:directories:reply:";
inline constexpr std::string_view putBack = "putBack:to:reply:";
inline constexpr std::string_view helperVersion = "helperVersionWithReply:";
inline constexpr std::string_view switchDaemon = "switchDaemon:on:reply:";
inline constexpr std::string_view heldFiles = "heldFiles:reply:";
inline constexpr std::string_view restartHolder = "restartHolder:reply:";
}  // namespace Selector

/// Whether the user allowed the administrator helper; false until the application sets
/// it. Each access takes the switch's own lock. The helper never reads or sets it.
bool isEnabled();
void setEnabled(bool enabled);

/// One method of KelvraHelperProtocol: its selector and the kinds of its arguments and
/// of its reply.
struct Method {
  std::string_view selector;
  Platform::Xpc::Signature signature;
};

/// The methods of KelvraHelperProtocol with their allowed classes, the one list that
/// `interface()` is made from and that the helper serves, one route each.
/// moveToTrash:directories:reply: takes {NSArray, NSString} and {NSArray, NSNumber} and
/// replies with two {NSArray, NSString}; the others keep their default classes.
const std::vector<Method>& methods();

/// KelvraHelperProtocol: a new interface of `methods()`.
Platform::Xpc::Interface interface();

/// True only when the user is neither root (0) nor the guest (201), the home folder is
/// present, the user is an administrator, and the normalised home folder begins with
/// "/Users/" and is not the guest's ("/users/guest" in any case).
bool accepts(std::uint32_t user, const std::optional<std::string>& home, bool isAdministrator);

/// The user's home folder as the account database gives it; absent when not found.
std::optional<std::string> home(std::uint32_t user);

/// True when the user is a member of the administrators' group (80). Asks the account
/// database again on every call; false when it cannot be asked.
bool isAdministrator(std::uint32_t user);

}  // namespace TrashKit::PrivilegedTrash
