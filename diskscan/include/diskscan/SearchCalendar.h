#pragma once
// The calendar that all date work of searches is done in.
#include "platform/Calendar.h"

namespace DiskScanKit {

/// A Gregorian calendar with the time zone, first weekday and minimum days in the first
/// week of `like`, and the locale "en_US_POSIX"; nothing else of `like` carries over, so
/// year and month numbers are Gregorian whatever calendar system `like` uses. Making the
/// search calendar of a search calendar changes nothing.
Platform::Calendar gregorianForSearch(const Platform::Calendar& like);

}  // namespace DiskScanKit
