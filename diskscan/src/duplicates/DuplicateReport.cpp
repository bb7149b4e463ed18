/*
 * Applies one path move to a copy of a finished report.
 */
#include "diskscan/DuplicateReport.h"

namespace DiskScanKit {

DuplicateReport DuplicateReport::moved(const PathMove& move, std::optional<std::int32_t> newDevice) const {
  // Totals and counts carry over from this report; nothing below recomputes them.
  DuplicateReport report = *this;
  for (DuplicateGroup& group : report.groups) group = group.moved(move, newDevice);
  if (report.root && move.covers(*report.root)) report.root = move.apply(*report.root);
  return report;
}

}  // namespace DiskScanKit
