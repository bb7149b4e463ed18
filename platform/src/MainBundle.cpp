/*
 * Answers two questions about the running program: where its executable lies, read from
 * /proc/self/exe, and what property list is embedded in it, decoded on first use and kept for the
 * life of the process.
 */
#include "platform/MainBundle.h"

#include <unistd.h>

#include <climits>

// Defined by the generated source of kelvra_embed_info_plist; null in executables without one.
extern "C" {
extern const char kelvraInfoPlistStart[] __attribute__((weak));
extern const char kelvraInfoPlistEnd[] __attribute__((weak));
}

namespace Platform::MainBundle {

std::optional<std::string> executablePath() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  // readlink cuts a long path without an error, so a completely filled buffer counts as failure.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<size_t>(n));
}

const PropertyList::Value& infoDictionary() {
  static const PropertyList::Value info = [] {
    if (kelvraInfoPlistStart == nullptr || kelvraInfoPlistEnd == nullptr) return PropertyList::Value();
    const std::string_view bytes(kelvraInfoPlistStart, static_cast<size_t>(kelvraInfoPlistEnd - kelvraInfoPlistStart));
    auto decoded = PropertyList::decode(bytes);
    // A root that is not a dictionary gives the same default Value as an absent or undecodable
    // list.
    if (!decoded || !decoded->as<PropertyList::Dictionary>()) return PropertyList::Value();
    return std::move(*decoded);
  }();
  return info;
}

}  // namespace Platform::MainBundle
