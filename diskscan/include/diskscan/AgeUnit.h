#pragma once
// The units in which search ages count: days, weeks, months and years.
#include <array>
#include <optional>
#include <string_view>

#include "platform/Calendar.h"

namespace DiskScanKit {

/// A unit of age; the cases keep this order, and the raw value of each is its name.
enum class AgeUnit { days, weeks, months, years };

/// Every unit, in case order.
inline constexpr std::array<AgeUnit, 4> allAgeUnits = {AgeUnit::days, AgeUnit::weeks, AgeUnit::months,
                                                        AgeUnit::years};

/// "days", "weeks", "months" or "years".
std::string_view rawValue(AgeUnit unit);

/// The unit whose raw value is exactly `text` (letter case included); absent otherwise.
std::optional<AgeUnit> ageUnit(std::string_view text);

/// The calendar unit that a step of this unit takes: day, week of year, month or year.
Platform::CalendarUnit calendarUnit(AgeUnit unit);

}  // namespace DiskScanKit
