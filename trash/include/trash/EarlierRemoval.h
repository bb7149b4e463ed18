#pragma once
// A folder in the Trash that the removal history does not explain, recognised from
// earlier scans: where it used to be, and when it arrived in the Trash.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/Date.h"

namespace TrashKit {

struct EarlierRemoval {
  /// One former place: the folder's path as a scan recorded it, the date of the latest
  /// scan that saw it there and its size in that scan.
  struct One {
    std::string path;
    Platform::Date seen;
    std::int64_t bytes = 0;

    bool operator==(const One&) const = default;
  };

  /// Former places that match equally well, in ascending order (of their canonical forms).
  struct Several {
    std::vector<std::string> paths;

    bool operator==(const Several&) const = default;
  };

  using Origin = std::variant<One, Several>;

  /// The item's path in the Trash, as listed (links not resolved); also its identity.
  std::string trashedPath;
  /// The item's name less its time suffix.
  std::string name;
  bool isDirectory = true;
  /// When the item was added to the Trash folder.
  std::optional<Platform::Date> trashed;
  Origin origin;
  /// The measured size for a single origin; absent for several.
  std::optional<std::int64_t> bytes;
  /// The inode number in the Trash.
  std::optional<std::uint64_t> inode;

  const std::string& id() const { return trashedPath; }
  bool operator==(const EarlierRemoval&) const = default;
};

}  // namespace TrashKit
