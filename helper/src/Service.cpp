#include "Service.h"

#include "platform/MainBundle.h"
#include "trash/PrivilegedTrash.h"

namespace KelvraHelper {

namespace Selector = TrashKit::PrivilegedTrash::Selector;
namespace Plist = Platform::PropertyList;

Service::Service(std::uint32_t user, std::string home) : user(user), home(std::move(home)) {}

void Service::helperVersion(const std::function<void(std::string)>& reply) const {
  const Plist::Value* version = Platform::MainBundle::infoDictionary().find("CFBundleShortVersionString");
  const std::string* text = version ? version->as<std::string>() : nullptr;
  reply(text ? *text : std::string());
}

std::optional<Plist::Array> Service::dispatch(const Platform::Xpc::Message& message) const {
  std::optional<Plist::Array> answer;
  if (message.selector == Selector::helperVersion) {
    helperVersion([&](std::string version) { answer = Plist::Array{Plist::Value(std::move(version))}; });
  } else if (message.selector == Selector::moveToTrash || message.selector == Selector::putBack) {
    answer = dispatchMove(message);
  }
  return answer;
}

}  // namespace KelvraHelper
