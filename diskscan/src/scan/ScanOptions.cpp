/*
 * Holds the settings of a scan, copied from a plain set of fields, along with the default worker
 * count and the default paths and names to skip.
 */
#include "diskscan/ScanOptions.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

namespace DiskScanKit {

// A worker count below 2, zero and negatives included, becomes 1; with none, a run would start no
// thread and close its folders unread.
ScanOptions::ScanOptions(Fields fields)
    : workerCount(fields.workerCount < 2 ? 1 : fields.workerCount),
      bufferSize(fields.bufferSize),
      retainFileNames(fields.retainFileNames),
      crossDeviceBoundaries(fields.crossDeviceBoundaries),
      fileNodeThreshold(fields.fileNodeThreshold),
      skippedPaths(std::move(fields.skippedPaths)),
      skippedNames(std::move(fields.skippedNames)),
      progressInterval(fields.progressInterval),
      stallTimeout(fields.stallTimeout),
      keptLive(fields.keptLive),
      keptForDuplicates(fields.keptForDuplicates) {}

std::int64_t ScanOptions::defaultWorkerCount() {
  const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  // Keeps the count between 2 and 8: 16 processors give 8, and a failed query, which returns -1,
  // gives 2.
  return std::clamp<std::int64_t>(processors, 2, 8);
}

const ScanOptions::TextSet& ScanOptions::defaultSkippedPaths() {
  static const TextSet paths{"/System/Volumes/Data", "/Volumes", "/private/var/vm", "/dev", "/net", "/home", "/.vol"};
  return paths;
}

const ScanOptions::TextSet& ScanOptions::defaultSkippedNames() {
  static const TextSet names{".Spotlight-V100", ".fseventsd", ".DocumentRevisions-V100", ".TemporaryItems",
                             ".Trashes"};
  return names;
}

// Only the copy loses the name; these options and the shared defaults stay as they are.
ScanOptions ScanOptions::includingVolumeTrash() const {
  ScanOptions copy = *this;
  copy.skippedNames.erase(".Trashes");
  return copy;
}

}  // namespace DiskScanKit
