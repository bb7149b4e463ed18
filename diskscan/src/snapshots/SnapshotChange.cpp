/*
 * Translates change kinds to and from their text names and computes a change's size difference,
 * held at the 64-bit limits instead of wrapping.
 */
#include "diskscan/SnapshotChange.h"

#include <limits>

namespace DiskScanKit {

std::string_view SnapshotChange::identifier(Kind kind) {
  switch (kind) {
    case Kind::grew: return "grew";
    case Kind::shrank: return "shrank";
    case Kind::appeared: return "appeared";
    case Kind::disappeared: return "disappeared";
  }
  return "";
}

std::optional<SnapshotChange::Kind> SnapshotChange::kindNamed(std::string_view text) {
  for (const Kind kind : allKinds)
    if (identifier(kind) == text) return kind;
  return std::nullopt;
}

std::int64_t SnapshotChange::delta() const {
  std::int64_t difference;
  if (!__builtin_sub_overflow(newBytes, oldBytes, &difference)) return difference;
  // Subtraction overflows only when the signs differ, so the larger operand gives the direction:
  // INT64_MAX minus -1 returns the maximum.
  return newBytes > oldBytes ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace DiskScanKit
