// The Service's methods for deleted files that processes still hold open: the report,
// and the restart of a holder.
#include "Helper.h"
#include "Service.h"
#include "trash/PrivilegedTrash.h"
#include "trash/PrivilegedTrashHeldFiles.h"
#include "trash/PrivilegedTrashSwitch.h"

namespace KelvraHelper {

namespace PrivilegedTrash = TrashKit::PrivilegedTrash;
namespace Plist = Platform::PropertyList;

void Service::heldFiles(std::int64_t minimumBytes, const std::function<void(std::string)>& reply) const {
  if (!PrivilegedTrash::isAdministrator(user)) {
    reply(std::string());
    return;
  }
  reply(PrivilegedTrash::heldFilesData(minimumBytes, user, context.restartableServices));
}

void Service::restartHolder(std::int32_t pid, const std::function<void(std::string)>& reply) const {
  if (!PrivilegedTrash::isAdministrator(user)) {
    reply(PrivilegedTrash::onlyAdministratorFailure);
    return;
  }
  const auto failure = PrivilegedTrash::restartHolder(pid, context.restartableServices);
  log().info("Restart of %{public}d for %{public}u: %{public}s", {pid, user, failure.value_or("done")});
  reply(failure.value_or(std::string()));
}

std::optional<Plist::Array> Service::answerHeldFiles(const Plist::Array& arguments) const {
  // The interface has admitted a signed 64-bit number.
  std::optional<Plist::Array> answer;
  heldFiles(*arguments.at(0).as<std::int64_t>(),
            [&](std::string json) { answer = Plist::Array{Plist::Value(Plist::Data{std::move(json)})}; });
  return answer;
}

std::optional<Plist::Array> Service::answerRestartHolder(const Plist::Array& arguments) const {
  // The interface has admitted a number within signed 32 bits.
  std::optional<Plist::Array> answer;
  restartHolder(static_cast<std::int32_t>(*arguments.at(0).as<std::int64_t>()),
                [&](std::string sentence) { answer = Plist::Array{Plist::Value(std::move(sentence))}; });
  return answer;
}

}  // namespace KelvraHelper
