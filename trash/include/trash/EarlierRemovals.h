#pragma once
// Finds the folders in the user's Trash that no unrestored item of the removal history
// explains, and tells where each used to be by looking its name up among the folders
// that earlier scans stored as snapshots. Reads only; keeps no state.
#include <cstdint>
#include <exception>
#include <functional>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/Date.h"
#include "platform/FileManager.h"
#include "platform/ResourceValues.h"
#include "trash/EarlierRemoval.h"

namespace DiskScanKit {
class SnapshotStore;
}

namespace TrashKit {

class RemovalHistory;

namespace EarlierRemovals {

/// What a search found.
struct Result {
  /// Recognised folders, newest arrival first (those without a date last).
  std::vector<EarlierRemoval> matched;
  /// Trash items examined that were not recognised.
  std::int64_t unmatched = 0;
  /// True when at least one scan snapshot was there to compare with.
  bool hasHistory = false;

  /// A copy whose `matched` lacks every entry with this trashed path.
  Result removing(std::string_view trashedPath) const;

  bool operator==(const Result&) const = default;
};

/// The Trash folder exists but cannot be listed. Carries no text of its own.
struct Failure : std::exception {
  enum class Case { trashUnreadable };
  Case kind = Case::trashUnreadable;

  const char* what() const noexcept override { return "trashUnreadable"; }
  bool operator==(const Failure& other) const { return kind == other.kind; }
};

/// A folder a scan saw: its path and size.
struct Sighting {
  std::string path;
  std::int64_t bytes = 0;
};

/// What one snapshot contributes: its root, its date and, by folder name, the folders
/// it saw whose names are among those searched for.
struct Scan {
  std::string root;
  Platform::Date date;
  std::unordered_map<std::string, std::vector<Sighting>> found;
};

/// Sizes a folder at a path, in the same kind of bytes as the snapshots record; absent
/// when it cannot.
using Measure = std::function<std::optional<std::int64_t>(const std::string& path)>;
/// Reads a listed item's added date and folder flag (see Platform::resourceValues).
using ResourceReader = std::function<std::optional<Platform::ResourceValues>(const std::string& path)>;

/// "<home>/.Trash" of the signed-in user.
std::string homeTrash();

/// `name` with every time suffix that the system adds to a name already taken in the
/// Trash removed: a space and 2-2-2-3 digits joined by hyphens, at the end of the name
/// or right before its last extension ("Photos 10-22-33-123.app" -> "Photos.app").
/// A name that is not valid UTF-8 is returned as it stands.
std::string strippedName(std::string_view name);

/// Where the folder named `name` (stripped) that arrived in the Trash at `trashed` used
/// to be: the places where the latest scan of each root up to `trashed` saw such a folder.
/// Absent without a date or a sighting; absent for a single place that an unrestored
/// history item left (`leftFree`, links resolved) or that a later scan covering it no
/// longer saw there (places under the scanner's skipped paths excepted).
std::optional<EarlierRemoval::Origin> origin(const std::string& name, std::optional<Platform::Date> trashed,
                                             const std::vector<Scan>& scans, const std::set<std::string, std::less<>>& leftFree);

/// Lists the Trash folder at `trash` through `fileManager` and recognises its items (see
/// the file comment); `resourceValues` gives each item's arrival date and folder flag.
/// `measure` is called on the caller's thread, only for a folder with a single origin,
/// at most once per item; a size passes when it lies within four times the recorded one
/// either way (exactly 0 for a recorded size of 0 or less). A missing Trash folder gives
/// an empty result. Throws `Failure` when the folder exists but cannot be listed.
Result find(const std::string& trash, RemovalHistory& history, const DiskScanKit::SnapshotStore& snapshots,
            const Platform::FileManager& fileManager, const Measure& measure,
            const ResourceReader& resourceValues = Platform::resourceValues);

}  // namespace EarlierRemovals
}  // namespace TrashKit
