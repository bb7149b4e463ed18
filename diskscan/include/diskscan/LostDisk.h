#pragma once
// A volume that went away during a duplicate run (or was missing when it began), and
// where it is mounted now, if anywhere.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "diskscan/StorageSharing.h"

namespace DiskScanKit {

struct LostDisk {
  std::string name;                     ///< the volume's name as shown to the user
  std::string mountPoint;               ///< where it was mounted
  bool wasAway = false;                 ///< missing when the run began, not lost during it
  std::optional<std::string> volumeID;  ///< its volume UUID (local volumes)
  std::optional<std::string> share;     ///< its mount source (network shares)
  friend bool operator==(const LostDisk&, const LostDisk&) = default;

  /// A copy whose `mountPoint` is `point`.
  LostDisk mounted(const std::string& point) const;
  /// Whether the disk can be recognised elsewhere: it has a volume UUID or a share.
  bool isKnown() const { return volumeID.has_value() || share.has_value(); }

  /// Where the disk is mounted now, read from the live mount table once: at its old
  /// place when the same volume (or, for a disk that is not known, any volume) is there,
  /// else the first mount below "/Volumes/" with its share or volume UUID.
  std::optional<StorageSharing::Mount> mountNow() const;
  /// The same over a given table, with `volumeID` naming a mount point's volume UUID.
  std::optional<StorageSharing::Mount> mountNow(
      const std::vector<StorageSharing::Mount>& mounts,
      const std::function<std::optional<std::string>(const std::string&)>& volumeID) const;
  bool isConnected() const { return mountNow().has_value(); }
  /// The point where the disk is mounted now.
  std::optional<std::string> whereNow() const;
};

}  // namespace DiskScanKit
