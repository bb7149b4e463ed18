#pragma once
// The running totals a scan reports while it goes on.
#include <cstdint>

namespace DiskScanKit {

/// A snapshot of a scan's totals at the moment of one report.
struct ScanProgress {
  std::int64_t directories = 0;  ///< folders committed so far
  std::int64_t files = 0;        ///< non-folder entries counted so far
  std::int64_t bytes = 0;        ///< allocated bytes counted so far
};

}  // namespace DiskScanKit
