#pragma once
// A batch of candidates split into the items that may go and the items that stay.
#include <cstdint>
#include <functional>
#include <vector>

#include "trash/DeletionCandidate.h"
#include "trash/DeletionRefusal.h"

namespace TrashKit {

/// The guard's answer for a batch: built by the guard's plan operation or directly from
/// its two fields. A plain value.
struct DeletionPlan {
  /// A candidate that stays, with its one reason.
  struct Refused {
    DeletionCandidate candidate;
    DeletionRefusal reason;
    bool operator==(const Refused&) const = default;
  };

  /// The candidates that may be removed, in the order they were decided.
  std::vector<DeletionCandidate> allowed;
  /// The candidates that stay, in the same order.
  std::vector<Refused> refused;

  /// The sum of `bytes` over `allowed`; refused candidates are not counted.
  std::int64_t totalBytes() const;

  /// True when nothing is allowed, whatever `refused` holds.
  bool isEmpty() const { return allowed.empty(); }

  /// A plan whose `allowed` keeps, in order, only the candidates for which `test` is
  /// false; `refused` is carried over unchanged (left-out candidates are not added).
  DeletionPlan leavingOut(const std::function<bool(const DeletionCandidate&)>& test) const;

  bool operator==(const DeletionPlan&) const = default;
};

}  // namespace TrashKit
