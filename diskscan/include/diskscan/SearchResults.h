#pragma once
// What a search over a file tree found: the listed matches (largest first, at most the
// search's limit) and the totals over every match, listed or not. A plain value.
#include <cstdint>
#include <vector>

#include "diskscan/FileNode.h"

namespace DiskScanKit {

struct SearchResults {
  /// The listed matches, largest first.
  std::vector<FileNode::Ptr> matches;
  /// How many nodes matched in all.
  std::int64_t totalMatched = 0;
  /// The bytes of all matches together.
  std::int64_t totalBytes = 0;
  /// Set when more nodes matched than are listed.
  bool truncated = false;
  /// How many folders the search left unjudged (0 for a search that judges none).
  std::int64_t unchecked = 0;

  /// No matches, every number 0, the flag clear.
  static SearchResults empty() { return {}; }
};

}  // namespace DiskScanKit
