// The Service's method that switches a launch daemon on or off.
#include "Helper.h"
#include "Service.h"
#include "trash/LaunchSwitch.h"
#include "trash/PrivilegedTrash.h"
#include "trash/PrivilegedTrashSwitch.h"

namespace KelvraHelper {

namespace PrivilegedTrash = TrashKit::PrivilegedTrash;
namespace Plist = Platform::PropertyList;

// Turns a request to switch a daemon into one text for the caller, a failure sentence or an empty
// text for success. A caller who is not an administrator is answered at once, with no log line.
// For others the trash library does the work through two callbacks, one giving a plist's label and
// one running launchctl with the context's path and time limit.
void Service::switchDaemon(const std::string& path, bool on, const std::function<void(std::string)>& reply) const {
  if (!PrivilegedTrash::isAdministrator(user)) {
    reply(PrivilegedTrash::onlyAdministratorFailure);
    return;
  }
  const auto outcome = PrivilegedTrash::switchDaemon(
      path, on, [](const std::string& plist) { return PrivilegedTrash::daemonLabel(plist); },
      [this](const std::vector<std::string>& arguments) {
        return TrashKit::LaunchSwitch::launchctl(arguments, context.launchctl, context.launchctlTimeLimit);
      });
  log().info("%{public}s %s for %{public}u: %{public}s",
             {on ? "Switched on" : "Switched off", path, user, outcome ? *outcome : std::string("done")});
  reply(outcome.value_or(std::string()));
}

std::optional<Plist::Array> Service::answerSwitchDaemon(const Plist::Array& arguments) const {
  // The interface has admitted a text and a Boolean.
  std::optional<Plist::Array> answer;
  // Both paths through switchDaemon reply before it returns, so the local can be captured by
  // reference and is filled by the return below.
  switchDaemon(*arguments.at(0).as<std::string>(), *arguments.at(1).as<bool>(),
               [&](std::string sentence) { answer = Plist::Array{Plist::Value(std::move(sentence))}; });
  return answer;
}

}  // namespace KelvraHelper
