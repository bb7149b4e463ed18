#pragma once
// Switching a launch daemon on or off for the helper: the checks of the daemon's property
// list that come before anything is switched, and the check joined to the run.
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "platform/PropertyList.h"
#include "trash/PrivilegedTrashMove.h"

namespace TrashKit::PrivilegedTrash {

/// A path's status record without following links; absent when that fails.
using StatusOperation = std::function<std::optional<struct stat>(const std::string& path)>;

/// A property list's top-level dictionary and the status record of the file it was read
/// from; absent when it cannot be read as one.
struct PlistReading {
  Platform::PropertyList::Dictionary dictionary;
  struct stat status;
};
using PlistReader = std::function<std::optional<PlistReading>(const std::string& path)>;

/// lstat(2) as a StatusOperation.
std::optional<struct stat> linkStatus(const std::string& path);

/// Opens `path` as a plain file (no link anywhere on the way), skips it when larger than
/// 1,000,000 bytes, reads at most its size and decodes a property list whose top level is
/// a dictionary.
std::optional<PlistReading> readDaemonPlist(const std::string& path);

/// The label of the daemon whose property list is at `path`, after the checks in order:
/// the path is a plain "*.plist" directly in /Library/LaunchDaemons; that folder (from
/// `folder`) is root's and written by no one else; `read` (empty: `readDaemonPlist`)
/// gives its dictionary; the file is root's and written by no one else; its "Label" is a
/// label; and the label is not protected against `system` (null: declaredBySystem).
/// Otherwise the first failing check's sentence.
std::variant<std::string, Failure> daemonLabel(const std::string& path, const StatusOperation& folder = linkStatus,
                                               const PlistReader& read = {},
                                               const std::set<std::string>* system = nullptr);

/// Finds a daemon's label, or the reason it has none.
using LabelOperation = std::function<std::variant<std::string, Failure>(const std::string& path)>;
/// Runs launchctl with a list of arguments; absent when done, else a sentence.
using RunOperation = std::function<std::optional<std::string>(const std::vector<std::string>& arguments)>;

/// `label` applied to `path`: its failure's sentence, or what `run` answers for
/// LaunchSwitch::daemonArguments(label, on).
std::optional<std::string> switchDaemon(const std::string& path, bool on, const LabelOperation& label,
                                        const RunOperation& run);

/// The sentences of the daemon checks.
inline constexpr const char* onlyDaemonsFailure = "Kelvra's helper switches only daemons in /Library/LaunchDaemons.";
inline constexpr const char* daemonsFolderFailure =
    "/Library/LaunchDaemons is not as macOS keeps it, so nothing is switched.";
inline constexpr const char* noPlainFileFailure =
    "It is no longer there as a plain file. Look again to see what starts on this Mac now.";
inline constexpr const char* notRootsAloneFailure =
    "Root alone does not own it, so launchd would not start it as a daemon.";
inline constexpr const char* noJobFailure = "It names no job launchd could start, so there is nothing to switch.";
inline constexpr const char* protectedFailure =
    "It is part of macOS, or Kelvra's own helper, which Kelvra never switches off.";
/// The helper's answer to a caller who is no administrator.
inline constexpr const char* onlyAdministratorFailure =
    "Only an administrator's account can ask Kelvra's helper for this.";

}  // namespace TrashKit::PrivilegedTrash
