#include "Helper.h"

#include "platform/PathText.h"

namespace KelvraHelper {
namespace {
std::optional<std::string> theAppBundle;
std::unique_ptr<TrashKit::PrivilegedTrash::Ledger> theLedger;
}  // namespace

const Platform::Log& log() {
  static const Platform::Log helperLog("com.kelvraworks.kelvra", "helper");
  return helperLog;
}

const std::optional<std::string>& appBundle() { return theAppBundle; }

TrashKit::PrivilegedTrash::Ledger& ledger() { return *theLedger; }

void setUp(std::optional<std::string> appBundle, std::unique_ptr<TrashKit::PrivilegedTrash::Ledger> ledger) {
  theAppBundle = std::move(appBundle);
  theLedger = std::move(ledger);
}

std::optional<std::string> enclosingAppBundle(const std::string& resolvedExecutable) {
  std::string path = resolvedExecutable;
  for (int i = 0; i < 3; ++i) path = Platform::PathText::deletingLastPathComponent(path);
  if (Platform::PathText::pathExtension(path) != "app") return std::nullopt;
  return path;
}

}  // namespace KelvraHelper
