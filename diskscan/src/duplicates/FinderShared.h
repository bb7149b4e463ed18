#pragma once
// What a duplicate run and a recheck of its report share.
#include <string>
#include <vector>

#include "duplicates/Candidate.h"
#include "diskscan/DuplicateGroup.h"

namespace DiskScanKit {

/// A candidate as a file of a report, with its `names` (the first met first) in keeper
/// order and its block `sharing` facts assessed.
DuplicateFile duplicateFile(const Candidate& candidate, std::vector<std::string> names, const BlockSharing& sharing,
                            const std::string& home);

/// The order of a report's groups: most reclaimable bytes first, then the larger
/// apparent bytes, then the smaller id. Stable.
void sortGroups(std::vector<DuplicateGroup>& groups);

/// The name of the worker threads of a run and of a recheck's looking, followed by their
/// number from 0 (the calling thread, when it works too, keeps its own name).
inline constexpr const char* duplicateWorkerName = "DuplicateFinder.worker.";

}  // namespace DiskScanKit
