#pragma once
// What trashing hands back for an item that did not reach the Trash.
#include <string>

namespace TrashKit {

/// One item that was not moved, or a request that concerns no item. A plain value.
struct TrashFailure {
  /// The candidate's path; empty for a failure that concerns no item.
  std::string path;
  /// A sentence for the user.
  std::string message;

  bool operator==(const TrashFailure&) const = default;
};

}  // namespace TrashKit
