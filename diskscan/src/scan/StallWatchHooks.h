#pragma once
// The observation and injection points of StallWatch, for the library's tests. They are
// read under the watch's lock, so they may be replaced while reads are abandoned.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace DiskScanKit::StallWatchHooks {

struct Hooks {
  /// Seconds on a monotonic clock, for the age of the mount list (default: CLOCK_MONOTONIC).
  std::function<double()> clock = {};
  /// The mount points (default: this process's mount table).
  std::function<std::vector<std::string>()> mounts = {};
  /// When set, a bounded call calls this in place of waiting for its deadline: the
  /// deadline has passed when it returns.
  std::function<void()> deadline = {};
  /// Called on the reading thread once an abandoned read's return has been counted.
  std::function<void(const std::string& mount)> afterAnswered = {};
};

/// Installs `hooks` (absent ones keep the defaults) and forgets the mount list.
void install(Hooks hooks);
/// Back to the defaults; forgets the mount list.
void reset();
/// The abandoned reads of `mount` that have not returned.
std::int64_t outstanding(const std::string& mount);

}  // namespace DiskScanKit::StallWatchHooks
