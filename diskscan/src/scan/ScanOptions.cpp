#include "diskscan/ScanOptions.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

namespace DiskScanKit {

ScanOptions::ScanOptions(std::int64_t workerCount, std::int64_t bufferSize, bool retainFileNames,
                         bool crossDeviceBoundaries, std::int64_t fileNodeThreshold, TextSet skippedPaths,
                         TextSet skippedNames, double progressInterval, double stallTimeout)
    : workerCount(workerCount < 2 ? 1 : workerCount),
      bufferSize(bufferSize),
      retainFileNames(retainFileNames),
      crossDeviceBoundaries(crossDeviceBoundaries),
      fileNodeThreshold(fileNodeThreshold),
      skippedPaths(std::move(skippedPaths)),
      skippedNames(std::move(skippedNames)),
      progressInterval(progressInterval),
      stallTimeout(stallTimeout) {}

ScanOptions::ScanOptions(Fields fields)
    : ScanOptions(fields.workerCount, fields.bufferSize, fields.retainFileNames, fields.crossDeviceBoundaries,
                  fields.fileNodeThreshold, std::move(fields.skippedPaths), std::move(fields.skippedNames),
                  fields.progressInterval, fields.stallTimeout) {}

std::int64_t ScanOptions::defaultWorkerCount() {
  const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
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

ScanOptions ScanOptions::includingVolumeTrash() const {
  ScanOptions copy = *this;
  copy.skippedNames.erase(".Trashes");
  return copy;
}

}  // namespace DiskScanKit
