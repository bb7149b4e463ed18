#pragma once
// Which of several identical files a person would most likely keep, from the paths
// alone: a copy filed in a folder of the user's own making beats one in a standard
// folder, which beats one lying loose or in a system area, which beats one in
// Downloads; a name that looks like a copy loses; fewer copy or backup folders win; the
// path names settle the rest. Pure functions, safe from any thread; no file is read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diskscan/DuplicateFile.h"

namespace DiskScanKit::KeeperRule {

/// Where a path lies; lower is better.
enum class Place : int { organised = 0, standardFolder = 1, elsewhere = 2, downloads = 3 };

/// The place of a raw value 0 to 3; absent for any other.
std::optional<Place> placeFromRawValue(int rawValue);

/// The sort key of one path.
struct Rank {
  Place place = Place::elsewhere;
  bool nameLooksCopied = false;  ///< the name's stem carries a counter or a copy word
  std::int64_t copiedFolders = 0;  ///< folders below the starting point with a counter, copy or backup word
  std::string path;

  /// Equal in every field, paths by canonical equivalence.
  friend bool operator==(const Rank&, const Rank&);
  /// Place, then the name, then the folders, then the path in the file manager's order
  /// (plain scalar order of the composed forms where that order finds them the same).
  friend bool operator<(const Rank&, const Rank&);
  friend bool operator>(const Rank& a, const Rank& b) { return b < a; }
  friend bool operator<=(const Rank& a, const Rank& b) { return !(b < a); }
  friend bool operator>=(const Rank& a, const Rank& b) { return !(a < b); }
};

/// The rank of `path` for the user whose home folder is `home`.
Rank rank(const std::string& path, const std::string& home);

/// `paths` in keeper order, best first; equal ranks keep their given order.
std::vector<std::string> ordered(const std::vector<std::string>& paths, const std::string& home);

/// `files` in keeper order of their paths, best first; equal ranks keep their given order.
std::vector<DuplicateFile> ordered(const std::vector<DuplicateFile>& files, const std::string& home);

/// Whether `name` carries a counter at its end ("photo (2)"), a copy word ("Copy of"),
/// or, with `includingBackupWords`, a backup word ("old", "backup", "backups").
bool hasCopyMarker(std::string_view name, bool includingBackupWords);

}  // namespace DiskScanKit::KeeperRule
