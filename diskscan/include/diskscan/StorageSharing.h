#pragma once
// How much space removing a selection really frees, across hard links, clones and
// mounts: hard links and clone streams give their blocks back only when every user of
// them goes, and items on network shares count the caller's own figure. Also the facts
// of one file, whether a path is local, and the mount table.
//
// Everything runs on the caller's thread with no shared state; nothing throws.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "diskscan/BlockSharing.h"
#include "platform/Date.h"

namespace DiskScanKit::StorageSharing {

/// One thing to remove.
struct Item {
  std::string path;          ///< absolute path
  bool isDirectory = false;  ///< walk it as a folder
  std::int64_t bytes = 0;    ///< the caller's own size figure, used wherever the item is not measured
};

/// What a removal frees.
struct Removal {
  std::int64_t bytes = 0;        ///< bytes the removal frees
  std::int64_t sharedItems = 0;  ///< items holding a hard link or clone whose other users are not all removed
  std::int64_t heldItems = 0;    ///< items holding a file that shares part of its blocks
  /// Some part was taken from the caller's figures, or left out where the system does
  /// not tell what a file's own blocks occupy (compressed, inline) or how many files
  /// share a clone stream the items hold: `bytes` is then what the removal frees at least.
  bool isEstimate = false;
  bool unreadable = false;       ///< some folder was not read in full because of errors
  friend bool operator==(const Removal&, const Removal&) = default;
};

/// The storage facts of one file.
struct File {
  std::int64_t allocated = 0;    ///< 512 x the block count
  std::int64_t freesAlone = 0;   ///< bytes that removing this file alone frees
  bool sharesWithFiles = false;  ///< a hard link or a clone-stream member
  bool isShared() const { return freesAlone < allocated; }
  friend bool operator==(const File&, const File&) = default;
};

/// One mounted volume.
struct Mount {
  std::string point;                   ///< where it is mounted
  bool isLocal = true;                 ///< false for network shares
  std::string source;                  ///< what is mounted: a device path or a share
  std::optional<std::int32_t> device;  ///< the volume's device number
  friend bool operator==(const Mount&, const Mount&) = default;

  /// The mounted volumes in the order the system lists them; empty when the table
  /// cannot be read.
  static std::vector<Mount> current();
};

/// Whether `path` lies on a local volume: true when the list is empty or no mount holds
/// the path, else what the deepest mount that holds it says.
bool isLocal(const std::string& path, const std::vector<Mount>& mounts);

/// The facts of the regular file at `path` (not followed if a link), or absent when it is
/// not local, cannot be examined or is not a regular file.
std::optional<File> file(const std::string& path, const std::vector<Mount>& mounts);

/// What removing `items` (which must not overlap) frees. At most `limit` regular files
/// are looked at, and nothing after `deadline` seconds by `now` or once `isCancelled`
/// answers true (an empty test never does); what is not looked at counts the caller's
/// figure and makes the result an estimate. `attributes` reads block sharing in place
/// of the system's call when set (tests stand a made one in).
Removal removal(const std::vector<Item>& items, std::int64_t limit, double deadline, const Platform::WallClock& now,
                const std::vector<Mount>& mounts, const std::function<bool()>& isCancelled,
                const BlockSharing::AttributeCall& attributes = {});

}  // namespace DiskScanKit::StorageSharing
