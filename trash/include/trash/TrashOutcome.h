#pragma once
// The outcome of one trashing, restoring or undoing call.
#include <cstdint>
#include <numeric>
#include <optional>
#include <vector>

#include "platform/Uuid.h"
#include "trash/TrashFailure.h"
#include "trash/TrashReceipt.h"

namespace TrashKit {

/// Receipts of what moved and failures of what did not. A plain value.
struct TrashOutcome {
  /// In the order they were made: own moves in plan order, then the helper's moves.
  std::vector<TrashReceipt> receipts;
  std::vector<TrashFailure> failures;
  /// The id under which the batch went on the undo stack; absent when nothing moved.
  std::optional<Platform::Uuid> batch;
  /// How many receipts are not in the removal history although a history was given.
  std::int64_t unrecorded = 0;

  /// The sum of the receipts' own byte figures (not sizes measured on disk).
  std::int64_t reclaimedBytes() const {
    return std::accumulate(receipts.begin(), receipts.end(), std::int64_t{0},
                           [](std::int64_t sum, const TrashReceipt& receipt) { return sum + receipt.bytes; });
  }
  /// True when nothing reached the Trash; failures do not count.
  bool isEmpty() const { return receipts.empty(); }

  bool operator==(const TrashOutcome&) const = default;
};

}  // namespace TrashKit
