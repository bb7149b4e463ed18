#pragma once
// What the application asks of whoever switches the jobs that start with the Mac.
#include <optional>
#include <string>

namespace TrashKit {

/// Switches launch daemons (through the helper) and the user's launch agents (without
/// it). The application's client of the helper implements it; tests implement it with
/// fakes. Each answer is absent when done, else a sentence for the user.
class StartupSwitcher {
 public:
  virtual ~StartupSwitcher() = default;

  /// Whether the user allowed the helper, without which daemons cannot be switched.
  virtual bool switchesDaemons() const = 0;
  /// Switches the user's own launch agent `label` on or off.
  virtual std::optional<std::string> switchAgent(const std::string& label, bool on) = 0;
  /// Switches the launch daemon whose property list is at `plist` on or off.
  virtual std::optional<std::string> switchDaemon(const std::string& plist, bool on) = 0;
};

}  // namespace TrashKit
