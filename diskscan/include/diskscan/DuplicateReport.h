#pragma once
// The outcome of one duplicate search, and the progress reports it sends while it runs.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "diskscan/DuplicateGroup.h"
#include "diskscan/LostDisk.h"

namespace DiskScanKit {

/// A mount below a duplicate search's root as the search met it: where it lies below the
/// root ("Card", "Shared/Photos") and the system's id of that mount.
struct MountBelowRoot {
  std::string point;
  std::uint64_t id = 0;
  friend bool operator==(const MountBelowRoot&, const MountBelowRoot&) = default;
};

struct DuplicateReport {
  std::vector<DuplicateGroup> groups;  ///< most reclaimable bytes first
  std::int64_t totalReclaimableBytes = 0;
  std::int64_t filesExamined = 0;  ///< distinct files that took part
  std::int64_t unreadable = 0;     ///< paths or files that could not be measured or read
  bool wasCancelled = false;       ///< stopped early: cancelled, or a disk was lost
  double duration = 0;             ///< wall-clock seconds
  std::optional<LostDisk> lostDisk;  ///< the volume that went away; the application may set it
  /// The folder searched, when the search was given one: below it a recheck opens every
  /// folder from the one above with no link followed, so no name leads outside it.
  std::optional<std::string> root;
  /// The mounts below the root as the search began, parents first: the only ones a
  /// recheck's names may cross, each at its point and while that very mount is there.
  std::vector<MountBelowRoot> mountsBelowRoot;

  /// Every group moved, and the root where the move covers it; everything else kept.
  DuplicateReport moved(const PathMove& move, std::optional<std::int32_t> newDevice) const;
};

/// One progress report; its counts are those of the current phase only.
struct DuplicateScanProgress {
  enum class Phase { sizing, sampling, hashing };
  Phase phase = Phase::sizing;
  std::int64_t filesDone = 0;
  std::int64_t filesTotal = 0;
  std::int64_t bytesHashed = 0;
  std::int64_t bytesToHash = 0;
  friend bool operator==(const DuplicateScanProgress&, const DuplicateScanProgress&) = default;
};

}  // namespace DiskScanKit
