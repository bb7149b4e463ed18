/*
 * Reads settings from the environment afresh on each call, with nothing cached. They all go
 * through one helper, for which an empty variable counts as unset.
 */
#include "platform/Settings.h"

#include <cstdlib>

namespace Platform::Settings {
namespace {

std::optional<std::string> text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<std::string> logFile() { return text("KELVRA_LOG_FILE"); }

std::optional<std::string> xpcFolder() { return text("KELVRA_XPC_FOLDER"); }

std::optional<double> helperIdleSeconds() {
  const auto value = text("KELVRA_HELPER_IDLE_SECONDS");
  if (!value) return std::nullopt;
  const double seconds = std::atof(value->c_str());
  // The negated test refuses NaN as well; text that does not start with a number reads as 0 and is
  // refused too.
  if (!(seconds > 0)) return std::nullopt;
  return seconds;
}

bool helperClockStill() { return text("KELVRA_HELPER_CLOCK_STILL") == "1"; }

std::optional<std::string> launchctl() { return text("KELVRA_LAUNCHCTL"); }

std::optional<std::string> scratchBase() { return text("KELVRA_SCRATCH"); }

std::optional<std::string> restartableService() { return text("KELVRA_RESTARTABLE_SERVICE"); }

}  // namespace Platform::Settings
