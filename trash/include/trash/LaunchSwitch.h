#pragma once
// What a launchd label is, which labels are never switched, the argument lists of
// launchctl, and running it. Launchd's program stands behind a setting on Linux
// (KELVRA_LAUNCHCTL), so tests can stand a recording program there.
#include <cstdint>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace TrashKit::LaunchSwitch {

/// The only characters a label may hold.
inline constexpr std::string_view labelAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_";
inline constexpr std::size_t longestLabel = 255;
inline constexpr std::string_view daemonsFolder = "/Library/LaunchDaemons";
inline constexpr std::string_view launchctlPath = "/bin/launchctl";
/// The largest property list read, in bytes.
inline constexpr std::size_t largestPlist = 1'000'000;
/// Seconds launchctl may run before it is stopped: a launchctl that never ends must not
/// hold its caller's connection for good.
inline constexpr double launchctlTimeLimit = 20.0;

/// The labels that the system itself declares in "/System/Library/LaunchDaemons" and
/// "/System/Library/LaunchAgents", read once on first use (from any thread) and kept.
const std::set<std::string>& declaredBySystem();

/// True when `text` is not empty, has at most 255 characters, begins neither with "-"
/// nor with ".", and holds only characters of the label alphabet.
bool isLabel(std::string_view text);

/// True when the label, lower-cased, begins with "com.apple.".
bool isApples(std::string_view label);

/// True when the lower-cased label begins with "com.apple." or "com.kelvraworks.", or
/// when `system` (null: `declaredBySystem()`) holds the label exactly.
bool isProtected(std::string_view label, const std::set<std::string>* system = nullptr);

/// The "Label" texts of the property lists named "*.plist" in `folders`, each read as a
/// plain file of at most 1,000,000 bytes; anything unreadable is skipped silently.
std::set<std::string> labels(const std::vector<std::string>& folders);

/// "enable" (on) or "disable", then "system/<label>".
std::vector<std::string> daemonArguments(std::string_view label, bool on);
/// "enable" (on) or "disable", then "gui/<user>/<label>".
std::vector<std::string> agentArguments(std::string_view label, bool on, std::uint32_t user);

/// The program that `launchctl` runs: the KELVRA_LAUNCHCTL setting, or "/bin/launchctl".
std::string launchctlProgram();

/// Runs `program` with `arguments` (no shell), its error output on a pipe and its
/// standard output on the null device; absent when it exits with status 0, else a
/// sentence for the user: its trimmed error output, "launchctl could not switch it (N).",
/// "launchctl could not be run: ...", or `stoppedFailure` when it runs past `timeLimit`
/// seconds (its process group is then killed). Blocks the calling thread.
std::optional<std::string> launchctl(const std::vector<std::string>& arguments,
                                     const std::string& program = launchctlProgram(),
                                     double timeLimit = launchctlTimeLimit);

/// The answer when launchctl ran past its time and was stopped.
inline constexpr const char* stoppedFailure =
    "launchctl did not finish in time, so it was stopped. Look again to see what starts on this Mac now.";

}  // namespace TrashKit::LaunchSwitch
