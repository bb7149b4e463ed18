#pragma once
// Where the space went between two scan snapshots of one root: the folders that grew,
// shrank, appeared or disappeared by at least a minimum amount, largest change first,
// each change attributed to the deepest folder that explains it. Folders that could not
// be read in either scan are taken out of both sides first. Pure computation on two
// values: it may run on any thread, several at once.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diskscan/ScanSnapshot.h"
#include "diskscan/SnapshotChange.h"

namespace DiskScanKit {

namespace SnapshotPaths {

/// 0 for "/"; otherwise the number of "/" in the path (a trailing slash counts).
std::int64_t depth(std::string_view path);

/// The text before the last "/" ("/" when that is the first character); absent for "/"
/// and for a path without "/".
std::optional<std::string_view> parent(std::string_view path);

}  // namespace SnapshotPaths

namespace SnapshotDiff {

/// The changes from the earlier snapshot `from` to the later `to`, at most `limit`,
/// by the size of the change (larger first, then path ascending). Empty when `limit` is
/// below 1 or the two root paths differ once standardized. A `minimumDelta` below 2
/// counts as 1; sizes below either snapshot's minimum count as absent. A folder above
/// reported ones is reported itself only when the part of its change they do not explain
/// is at least the minimum change and at least half of its own change. Paths, of entries
/// and unread folders alike, are compared byte for byte: on Linux two spellings of a name
/// that differ only in their Unicode normalisation are two folders. Sums are held at the
/// 64-bit limits.
///
/// Both snapshots' entries are merged in one walk of their sorted maps; no path is
/// copied, and the memory used grows with the changes proposed, not with the folders
/// compared.
std::vector<SnapshotChange> changes(const ScanSnapshot& from, const ScanSnapshot& to, std::int64_t minimumDelta,
                                    std::int64_t limit);

}  // namespace SnapshotDiff

}  // namespace DiskScanKit
