#pragma once
// What trashing hands back for an item that reached the Trash.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/Uuid.h"

namespace TrashKit {

/// One item that reached the Trash. A plain value; equal when all seven fields are equal.
struct TrashReceipt {
  /// The candidate's path, unchanged.
  std::string originalPath;
  /// Where the item is now, in the Trash.
  std::string trashedPath;
  /// The candidate's byte figure, carried unchanged (never measured here).
  std::int64_t bytes = 0;
  /// The candidate's folder flag, carried unchanged.
  bool isDirectory = false;
  /// Inode number at `trashedPath` right after the move; absent when that lstat failed.
  std::optional<std::uint64_t> inode;
  /// Id of the removal record that holds this item; absent when it was not recorded.
  std::optional<Platform::Uuid> record;
  /// The Dock tile record of the application at this path (see DockTiles), when one was taken.
  std::optional<std::string> dock;

  bool operator==(const TrashReceipt&) const = default;
};

}  // namespace TrashKit
