#pragma once
// A half-open span of modification dates: `from` is the inclusive lower end, `before`
// the exclusive upper end, and an absent end leaves that side open. A plain value,
// equatable and nothing more (it has no stored form).
#include <optional>

#include "platform/Date.h"

namespace DiskScanKit {

struct DateBounds {
  std::optional<Platform::Date> from;
  std::optional<Platform::Date> before;

  /// True when `date` is not earlier than `from` and earlier than `before`.
  bool contains(Platform::Date date) const {
    if (from && date < *from) return false;
    return !before || date < *before;
  }

  /// True when both ends are present and `from` is not earlier than `before`.
  bool isEmpty() const { return from && before && !(*from < *before); }

  /// The bounds that both values allow: the later lower end and the earlier upper end.
  DateBounds meeting(const DateBounds& other) const {
    DateBounds both = *this;
    if (other.from && (!both.from || *both.from < *other.from)) both.from = other.from;
    if (other.before && (!both.before || *other.before < *both.before)) both.before = other.before;
    return both;
  }

  bool operator==(const DateBounds&) const = default;
};

}  // namespace DiskScanKit
