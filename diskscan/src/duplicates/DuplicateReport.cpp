#include "diskscan/DuplicateReport.h"

namespace DiskScanKit {

DuplicateReport DuplicateReport::moved(const PathMove& move, std::optional<std::int32_t> newDevice) const {
  DuplicateReport report = *this;
  for (DuplicateGroup& group : report.groups) group = group.moved(move, newDevice);
  return report;
}

}  // namespace DiskScanKit
