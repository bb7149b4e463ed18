#pragma once
// How far a tree search that reads the disk has come: which stage, and how many of the
// stage's items are done. A plain value, compared field by field.
#include <cstdint>

namespace DiskScanKit {

struct SearchProgress {
  /// Reading modification dates, or testing where files came from.
  enum class Stage { dates, sources };

  Stage stage = Stage::dates;
  /// Items of the stage done so far.
  std::int64_t read = 0;
  /// Items of the stage in all.
  std::int64_t total = 0;

  bool operator==(const SearchProgress&) const = default;
};

}  // namespace DiskScanKit
