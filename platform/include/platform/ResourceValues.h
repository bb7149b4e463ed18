#pragma once
// The resource values of a listed item that the Trash search reads: stands in for URL
// resource values with the keys NSURLAddedToDirectoryDateKey and NSURLIsDirectoryKey.
// Linux keeps no date of when an item was added to its folder; the status change time
// stands in for it, since a rename into the folder sets it. Other changes of the item's
// status (its mode, owner or link count) set it too, so it may be later than the arrival.
#include <optional>
#include <string>

#include "platform/Date.h"

namespace Platform {

struct ResourceValues {
  /// When the item was added to its folder; absent where the system gives no such date.
  std::optional<Date> addedToDirectoryDate;
  /// True for a folder; false for everything else, a link to a folder included.
  bool isDirectory = false;
};

/// The values of the item at `path`, a link itself not followed; absent when the item's
/// status cannot be read. Safe from any thread.
std::optional<ResourceValues> resourceValues(const std::string& path);

}  // namespace Platform
