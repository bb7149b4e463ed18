#pragma once
// What the trash service asks of whoever moves the items that only root may move.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "trash/DeletionCandidate.h"
#include "trash/PrivilegedTrashFailure.h"

namespace TrashKit {

/// Moves root-owned items into the user's Trash and back. The application's client of
/// the helper implements it; tests implement it with fakes.
class PrivilegedMover {
 public:
  /// One item's outcome: its new path in the user's Trash, or why it stayed.
  using Result = std::variant<std::string, PrivilegedTrash::Failure>;

  virtual ~PrivilegedMover() = default;

  /// Whether the user allowed the helper; asked before any move.
  virtual bool isAvailable() const = 0;
  /// Whether the helper, if asked, would try this item: its path passes the helper's
  /// path rules and it is owned by root. Opens no connection.
  virtual bool takes(const DeletionCandidate& candidate, const std::string& home,
                     const std::optional<std::string>& appBundle) const = 0;
  /// One result per candidate, in the same order.
  virtual std::vector<Result> moveToTrash(const std::vector<DeletionCandidate>& candidates) = 0;
  /// Absent when the item at `trashed` is back at `original`, else a sentence.
  virtual std::optional<std::string> putBack(const std::string& trashed, const std::string& original) = 0;
};

}  // namespace TrashKit
