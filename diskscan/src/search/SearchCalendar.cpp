/*
 * Builds the calendar searches compute in: Gregorian with a fixed locale, keeping only the
 * caller's time zone and week rules.
 */
#include "diskscan/SearchCalendar.h"

namespace DiskScanKit {

Platform::Calendar gregorianForSearch(const Platform::Calendar& like) {
  Platform::Calendar search;
  search.identifier = "gregorian";
  search.timeZone = like.timeZone;
  search.firstWeekday = like.firstWeekday;
  search.minimumDaysInFirstWeek = like.minimumDaysInFirstWeek;
  search.locale = "en_US_POSIX";
  return search;
}

}  // namespace DiskScanKit
