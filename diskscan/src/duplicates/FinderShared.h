#pragma once
// What a duplicate run and a recheck of its report share.
#include <string>
#include <vector>

#include "duplicates/Candidate.h"
#include "diskscan/DuplicateFinder.h"
#include "diskscan/DuplicateGroup.h"

namespace DiskScanKit {

/// What a report tells of a file beyond its measurement, read where it was opened and
/// checked. A file that could no longer be opened as measured has none: it promises
/// nothing to a removal.
struct FileFacts {
  std::int64_t allocated = 0;
  std::int64_t linkCount = 0;  ///< 0: unknown
  BlockSharing sharing;

  static FileFacts of(const OpenFile& file) {
    return {file.allocated(), file.linkCount(), BlockSharing::readOpen(file.fd())};
  }
};

/// A candidate as a file of a report, with its `names` (the first met first) in keeper
/// order and its block-sharing facts assessed.
DuplicateFile duplicateFile(const Candidate& candidate, std::vector<std::string> names, const FileFacts& facts,
                            const std::string& home);

/// The order of a report's groups: most reclaimable bytes first, then the larger
/// apparent bytes, then the smaller id. Stable.
void sortGroups(std::vector<DuplicateGroup>& groups);

/// The name of the worker threads of a run and of a recheck's looking, followed by their
/// number from 0 (the calling thread, when it works too, keeps its own name).
inline constexpr const char* duplicateWorkerName = "DuplicateFinder.worker.";

}  // namespace DiskScanKit
