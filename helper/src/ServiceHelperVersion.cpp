// The Service's method that tells the helper's version.
#include "Service.h"
#include "platform/MainBundle.h"

namespace KelvraHelper {

namespace Plist = Platform::PropertyList;

// Looks the version up in the bundle's dictionary. A missing key leaves `version` null and a value
// of another kind leaves `text` null; both end in the empty text.
void Service::helperVersion(const std::function<void(std::string)>& reply) const {
  const Plist::Value* version = Platform::MainBundle::infoDictionary().find("CFBundleShortVersionString");
  const std::string* text = version ? version->as<std::string>() : nullptr;
  reply(text ? *text : std::string());
}

std::optional<Plist::Array> Service::answerHelperVersion(const Plist::Array&) const {
  std::optional<Plist::Array> answer;
  // The reply runs before helperVersion returns, so the lambda may capture the local by reference
  // and `answer` is filled by the time it is returned.
  helperVersion([&](std::string version) { answer = Plist::Array{Plist::Value(std::move(version))}; });
  return answer;
}

}  // namespace KelvraHelper
