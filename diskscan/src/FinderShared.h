#pragma once
// What a duplicate run and a recheck of its report share.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Candidate.h"
#include "diskscan/DuplicateGroup.h"

namespace DiskScanKit {

/// A candidate as a file of a report: names in keeper order, block sharing assessed.
DuplicateFile duplicateFile(const Candidate& candidate, const std::string& home);

/// The order of a report's groups: most reclaimable bytes first, then the larger
/// apparent bytes, then the smaller id. Stable.
void sortGroups(std::vector<DuplicateGroup>& groups);

/// Runs `body(from, to)` over 0..count in runs of `chunk` on up to `workers` threads, the
/// calling thread among them, and returns when all are done. Each run goes to one thread.
void inParallel(std::size_t count, std::size_t chunk, std::int64_t workers,
                const std::function<void(std::size_t from, std::size_t to)>& body);

}  // namespace DiskScanKit
