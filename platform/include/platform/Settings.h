#pragma once
// The settings this system reads from its environment, all in this one place. They are
// for tests and trials: the installed helper runs with none of them set. Each call reads
// the environment afresh; callers that must see one value for the life of the process
// keep the first answer.
#include <optional>
#include <string>

namespace Platform::Settings {

/// KELVRA_LOG_FILE: the file that log lines go to instead of syslog ("-" for standard
/// error); absent when unset or empty.
std::optional<std::string> logFile();

/// KELVRA_XPC_FOLDER: the folder of the services' sockets in place of "/run/kelvra";
/// absent when unset or empty.
std::optional<std::string> xpcFolder();

/// KELVRA_HELPER_IDLE_SECONDS: the helper's idle interval; absent when unset or not a
/// positive number.
std::optional<double> helperIdleSeconds();

/// KELVRA_HELPER_CLOCK_STILL: when "1", the clock of the helper's batch budgets stands
/// still, so that no batch runs out of time however slow the machine is.
bool helperClockStill();

/// KELVRA_LAUNCHCTL: the program run in place of "/bin/launchctl"; absent when unset or
/// empty.
std::optional<std::string> launchctl();

/// KELVRA_SCRATCH: the base folder of the tests' scratch folders; absent when unset or empty.
std::optional<std::string> scratchBase();

/// KELVRA_RESTARTABLE_SERVICE: the executable that the helper may restart in place of
/// its compiled-in services; absent when unset or empty.
std::optional<std::string> restartableService();

}  // namespace Platform::Settings
