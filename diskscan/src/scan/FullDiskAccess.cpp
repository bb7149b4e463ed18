/*
 * Infers whether Full Disk Access was given by trying to list a few probe folders under the home.
 * One successful listing settles it as granted, and a refusal counts only if no probe succeeds.
 */
#include "diskscan/FullDiskAccess.h"

#include <sys/stat.h>

namespace DiskScanKit::FullDiskAccess {

std::array<std::string, 5> probePaths(const std::string& home) {
  std::array<std::string, 5> paths;
  for (std::size_t i = 0; i < probeSuffixes.size(); ++i) paths[i] = home + probeSuffixes[i];
  return paths;
}

FullDiskAccessStatus status(const std::string& home, const Platform::FileManager& fileManager) {
  bool refused = false;
  for (const std::string& path : probePaths(home)) {
    struct stat status;
    // A probe that is missing or is no folder says nothing about access; if all are like that, the
    // status stays undetermined.
    if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) continue;
    if (fileManager.contentsOfDirectory(path))
      return FullDiskAccessStatus::granted;
    refused = true;
  }
  return refused ? FullDiskAccessStatus::denied : FullDiskAccessStatus::undetermined;
}

bool looksBlocked(std::int64_t unreadableDirectories) { return unreadableDirectories >= unreadableThreshold; }

bool shouldAsk(std::int64_t unreadableDirectories, FullDiskAccessStatus status) {
  // An undetermined status never leads to asking, however many folders were unreadable.
  return looksBlocked(unreadableDirectories) && status == FullDiskAccessStatus::denied;
}

}  // namespace DiskScanKit::FullDiskAccess
