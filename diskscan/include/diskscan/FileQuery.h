#pragma once
// One question put to a scanned tree: name words and extensions, size bounds, the kind
// of node, the order of the answer and bounds on modification dates. A plain value,
// compared field by field.
#include <cstdint>
#include <optional>
#include <string>

#include "diskscan/DateBounds.h"

namespace DiskScanKit {

struct FileQuery {
  /// Which nodes may match.
  enum class Kind { all, filesOnly, foldersOnly };
  /// The order of the listed matches.
  enum class Sort { largestFirst, smallestFirst, nameAscending };

  /// Name words and extensions (pieces that begin with "."), separated by spaces.
  std::string text;
  /// Inclusive lower bound on a node's total bytes; 0 or less bounds nothing.
  std::int64_t minimumBytes = 0;
  /// Inclusive upper bound on a node's total bytes.
  std::optional<std::int64_t> maximumBytes;
  Kind kind = Kind::all;
  Sort sort = Sort::largestFirst;
  /// Bounds on the modification date.
  std::optional<DateBounds> modified;

  /// Files of at least `bytes`, largest first.
  static FileQuery largeFiles(std::int64_t bytes) {
    return FileQuery{.text = "", .minimumBytes = bytes, .kind = Kind::filesOnly, .sort = Sort::largestFirst};
  }

  bool operator==(const FileQuery&) const = default;
};

}  // namespace DiskScanKit
