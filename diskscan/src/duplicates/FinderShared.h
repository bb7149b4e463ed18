#pragma once
// What a duplicate run and a recheck of its report share.
#include <string>
#include <vector>

#include "duplicates/Candidate.h"
#include "diskscan/DuplicateGroup.h"

namespace DiskScanKit {

/// A candidate as a file of a report: names in keeper order, block sharing assessed.
DuplicateFile duplicateFile(const Candidate& candidate, const std::string& home);

/// The order of a report's groups: most reclaimable bytes first, then the larger
/// apparent bytes, then the smaller id. Stable.
void sortGroups(std::vector<DuplicateGroup>& groups);

/// The name of the worker threads of a run and of a recheck's looking, followed by their
/// number from 0 (the calling thread, when it works too, keeps its own name).
inline constexpr const char* duplicateWorkerName = "DuplicateFinder.worker.";

}  // namespace DiskScanKit
