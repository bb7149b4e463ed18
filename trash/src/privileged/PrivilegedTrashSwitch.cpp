/*
 * Turns a launch daemon on or off, starting from the path of its property list. The label is never
 * taken from the caller: daemonLabel checks the path, the daemons folder, the file and its owner,
 * and then reads the label from the file's contents. switchDaemon passes that label to the run
 * operation only if every check succeeded. The folder status, plist reader, label and run steps
 * are passed in, so callers can substitute them.
 */
#include "trash/PrivilegedTrashSwitch.h"

#include "platform/DecisionFile.h"
#include "platform/PathText.h"
#include "trash/DeletionGuardChecks.h"
#include "trash/LaunchSwitch.h"

namespace TrashKit::PrivilegedTrash {
namespace {

// Owned by root, and neither its group nor others may write it.
bool rootsAlone(const struct stat& status) { return status.st_uid == 0 && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

// Accepts only a visible ".plist" file directly in the daemons folder. The last comparison demands
// a path that standardizing leaves unchanged, so other spellings of the same place are refused.
bool isDirectlyInDaemonsFolder(const std::string& path) {
  const std::string name = Platform::PathText::lastPathComponent(path);
  return Platform::PathText::deletingLastPathComponent(path) == LaunchSwitch::daemonsFolder &&
         Platform::PathText::pathExtension(name) == "plist" && !name.starts_with(".") &&
         Platform::PathText::standardizingPath(path) == path;
}

}  // namespace

std::optional<struct stat> linkStatus(const std::string& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  return status;
}

// Any failure gives an empty result: no plain file, too large, unreadable, or a root value that is
// not a dictionary.
std::optional<PlistReading> readDaemonPlist(const std::string& path) {
  const auto opened = DeletionGuard::openPlainFile(path);
  // The size is checked before reading, and the same limit is given to the read itself.
  if (!opened || opened->info().st_size > static_cast<off_t>(LaunchSwitch::largestPlist)) return std::nullopt;
  const auto contents = Platform::readDecisionFile(*opened, LaunchSwitch::largestPlist);
  if (!contents) return std::nullopt;
  auto plist = Platform::PropertyList::decode(contents->bytes);
  auto* dictionary = plist ? plist->as<Platform::PropertyList::Dictionary>() : nullptr;
  if (!dictionary) return std::nullopt;
  // The status comes with the bytes that were read, so the ownership check in daemonLabel concerns
  // the file whose label is used.
  return PlistReading{std::move(*dictionary), contents->info};
}

std::variant<std::string, Failure> daemonLabel(const std::string& path, const StatusOperation& folder,
                                               const PlistReader& read, const std::set<std::string>* system) {
  if (!isDirectlyInDaemonsFolder(path)) return Failure{onlyDaemonsFailure};
  const auto folderStatus = folder(std::string(LaunchSwitch::daemonsFolder));
  // The folder is judged before the file, because whoever can write the folder can replace the
  // files in it. Mode 0755 passes; 0775 fails on the group write bit.
  if (!folderStatus || !S_ISDIR(folderStatus->st_mode) || !rootsAlone(*folderStatus))
    return Failure{daemonsFolderFailure};
  // An empty reader falls back to reading the file from disk.
  const auto plist = read ? read(path) : readDaemonPlist(path);
  if (!plist) return Failure{noPlainFileFailure};
  if (!rootsAlone(plist->status)) return Failure{notRootsAloneFailure};
  const auto found = plist->dictionary.find("Label");
  const std::string* label = found == plist->dictionary.end() ? nullptr : found->second.as<std::string>();
  if (!label || !LaunchSwitch::isLabel(*label)) return Failure{noJobFailure};
  if (LaunchSwitch::isProtected(*label, system)) return Failure{protectedFailure};
  return *label;
}

// Answers the failure's message without running anything, or else whatever run answers for the
// label's arguments.
std::optional<std::string> switchDaemon(const std::string& path, bool on, const LabelOperation& label,
                                        const RunOperation& run) {
  const auto found = label(path);
  if (const auto* failure = std::get_if<Failure>(&found)) return failure->message;
  return run(LaunchSwitch::daemonArguments(std::get<std::string>(found), on));
}

}  // namespace TrashKit::PrivilegedTrash
