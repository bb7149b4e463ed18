/*
 * Converts an age unit to the word that names it, back again, and to the calendar unit for date
 * arithmetic; the words are looked up by the enumerator's value, so their order must match the
 * enum's.
 */
#include "diskscan/AgeUnit.h"

namespace DiskScanKit {

namespace {
constexpr std::string_view rawValues[] = {"days", "weeks", "months", "years"};
}

std::string_view rawValue(AgeUnit unit) { return rawValues[static_cast<int>(unit)]; }

std::optional<AgeUnit> ageUnit(std::string_view text) {
  for (const AgeUnit unit : allAgeUnits) {
    if (rawValue(unit) == text) return unit;
  }
  // Matching is exact, so "Days" or "day" gives no unit.
  return std::nullopt;
}

Platform::CalendarUnit calendarUnit(AgeUnit unit) {
  switch (unit) {
    case AgeUnit::days: return Platform::CalendarUnit::day;
    case AgeUnit::weeks: return Platform::CalendarUnit::weekOfYear;
    case AgeUnit::months: return Platform::CalendarUnit::month;
    case AgeUnit::years: return Platform::CalendarUnit::year;
  }
  return Platform::CalendarUnit::day;
}

}  // namespace DiskScanKit
