/*
 * Finds out whether a disk that went away is mounted again, and where. The old mount point is
 * tried first, then other places below /Volumes/, comparing a network disk by its share and a
 * local one by its volume UUID.
 */
#include "diskscan/LostDisk.h"

#include "platform/Mounts.h"

namespace DiskScanKit {
namespace {

bool belowVolumes(const std::string& point) { return point.rfind("/Volumes/", 0) == 0; }

}  // namespace

LostDisk LostDisk::mounted(const std::string& point) const {
  LostDisk copy = *this;
  copy.mountPoint = point;
  return copy;
}

// Passes the live mount table and UUID lookup to the overload that does the matching.
std::optional<StorageSharing::Mount> LostDisk::mountNow() const {
  return mountNow(StorageSharing::Mount::current(), Platform::Mounts::volumeUUID);
}

std::optional<StorageSharing::Mount> LostDisk::mountNow(
    const std::vector<StorageSharing::Mount>& mounts,
    const std::function<std::optional<std::string>(const std::string&)>& volumeIDOf) const {
  // Same place: the last mount at the old point, when it is this disk.
  for (auto at = mounts.rbegin(); at != mounts.rend(); ++at) {
    if (at->point != mountPoint) continue;
    if (share) {
      if (!at->isLocal && at->source == *share) return *at;
    } else if (!volumeID) {
      // With neither share nor UUID to compare, whatever is mounted at the old point is accepted.
      return *at;
    } else if (at->isLocal && volumeIDOf(at->point) == volumeID) {
      return *at;
    }
    // Earlier mounts at this point lie covered by the last one, so they are not tried.
    break;
  }
  // Elsewhere below /Volumes/, recognised by its share or its volume UUID.
  if (!isKnown()) return std::nullopt;
  for (const StorageSharing::Mount& mount : mounts) {
    // The old point was already judged above.
    if (mount.point == mountPoint || !belowVolumes(mount.point)) continue;
    if (share) {
      if (!mount.isLocal && mount.source == *share) return mount;
    } else if (mount.isLocal && volumeIDOf(mount.point) == volumeID) {
      return mount;
    }
  }
  return std::nullopt;
}

std::optional<std::string> LostDisk::whereNow() const {
  if (const auto mount = mountNow()) return mount->point;
  return std::nullopt;
}

}  // namespace DiskScanKit
