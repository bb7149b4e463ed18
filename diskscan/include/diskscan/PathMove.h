#pragma once
// A subtree that now lies elsewhere, such as a lost disk's old mount point and the point
// where it is mounted now; rewrites stored paths from one to the other.
#include <string>

namespace DiskScanKit {

struct PathMove {
  std::string from;
  std::string to;
  friend bool operator==(const PathMove&, const PathMove&) = default;

  /// Whether `path` is `from` or lies below it.
  bool covers(const std::string& path) const;
  /// `path` with `from` replaced by `to` where the move covers it; any other path unchanged.
  std::string apply(const std::string& path) const;
};

}  // namespace DiskScanKit
