#pragma once
// What putting receipts back hands back.
#include <vector>

#include "trash/TrashFailure.h"
#include "trash/TrashReceipt.h"

namespace TrashKit {

/// The receipts whose items are back and the sentences for those that are not. A plain value.
struct RestoreOutcome {
  /// In the order in which the items came back.
  std::vector<TrashReceipt> restored;
  /// Each with the receipt's original path, in the order in which they arose.
  std::vector<TrashFailure> failures;

  bool operator==(const RestoreOutcome&) const = default;
};

}  // namespace TrashKit
