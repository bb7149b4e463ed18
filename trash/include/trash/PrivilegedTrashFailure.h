#pragma once
// The sentence the helper gives for an item it did not move: shared by the helper's own
// mover and by the application's side of it.
#include <string>

namespace TrashKit::PrivilegedTrash {

/// Why the helper did not move one item: a sentence for the user.
struct Failure {
  std::string message;

  bool operator==(const Failure&) const = default;
};

}  // namespace TrashKit::PrivilegedTrash
