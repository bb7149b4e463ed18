#pragma once
// Calendar steps shared by search periods and ages; all take the search calendar.
#include <cstddef>
#include <cstdint>
#include <limits>

#include "diskscan/AgeUnit.h"
#include "platform/Calendar.h"

namespace DiskScanKit::SearchSteps {

/// The moment `count` units before `now`, the time of day kept; `now` itself where the
/// calendar cannot step that far (a count too large for it, or the most negative one).
inline Platform::Date back(const Platform::Calendar& calendar, std::int64_t count, AgeUnit unit, Platform::Date now) {
  if (count == std::numeric_limits<std::int64_t>::min()) return now;
  return calendar.adding(calendarUnit(unit), -count, now).value_or(now);
}

/// The unit that contains `date`, or the empty interval at `date` where there is none.
inline Platform::DateInterval containing(const Platform::Calendar& calendar, Platform::CalendarUnit unit,
                                         Platform::Date date) {
  return calendar.interval(unit, date).value_or(Platform::DateInterval{date, date});
}

/// `year + delta`, held at the ends of the 64-bit range (such years cannot be built, so
/// `now` stands in for them as for any year the calendar cannot build).
inline std::int64_t shifted(std::int64_t year, std::int64_t delta) {
  std::int64_t result;
  if (__builtin_add_overflow(year, delta, &result)) {
    return delta < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return result;
}

/// Folds `value` into a running hash.
inline void mixHash(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace DiskScanKit::SearchSteps
