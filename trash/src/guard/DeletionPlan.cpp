/*
 * Sums the bytes of a plan's allowed items and derives a smaller plan, dropping allowed candidates
 * the test accepts, keeping the refusals and leaving the original untouched.
 */
#include "trash/DeletionPlan.h"

namespace TrashKit {

std::int64_t DeletionPlan::totalBytes() const {
  std::int64_t total = 0;
  for (const DeletionCandidate& candidate : allowed) total += candidate.bytes;
  return total;
}

DeletionPlan DeletionPlan::leavingOut(const std::function<bool(const DeletionCandidate&)>& test) const {
  DeletionPlan plan;
  plan.refused = refused;
  for (const DeletionCandidate& candidate : allowed)
    if (!test(candidate)) plan.allowed.push_back(candidate);
  return plan;
}

}  // namespace TrashKit
