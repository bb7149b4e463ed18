#pragma once
// Calendars with a time zone, a first weekday and a minimum number of days in the first
// week, on ICU; stands in for Foundation's Calendar. The settings are plain values and
// every operation works on an ICU calendar of its own thread, so a Calendar is safe to use
// from several threads at once. Its zone's rules are the system's (see TimeZone.h), never
// ICU's own.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/Date.h"
#include "platform/TimeZone.h"

namespace Platform {

/// A span of time [start, end): `end` is the first moment that no longer belongs to it.
struct DateInterval {
  Date start;
  Date end;

  bool operator==(const DateInterval&) const = default;
};

/// The calendar units that stepping and unit intervals work in.
enum class CalendarUnit { day, weekOfYear, month, year };

/// Days of the week, numbered as the calendar numbers them (1 = Sunday).
enum class Weekday { sunday = 1, monday, tuesday, wednesday, thursday, friday, saturday };

struct Calendar {
  /// The calendar system by its ICU name: "gregorian", "buddhist", "japanese", "hebrew", ...
  std::string identifier = "gregorian";
  /// The zone that days begin in; UTC unless set.
  TimeZone timeZone;
  Weekday firstWeekday = Weekday::sunday;
  /// 1 to 7; values outside are taken as the nearer end.
  int minimumDaysInFirstWeek = 1;
  /// The locale name; it decides nothing that the fields above set.
  std::string locale = "en_US_POSIX";

  /// `date` moved by `value` units, keeping the time of day to the last fraction of a
  /// second (a day or week step keeps the wall clock across daylight-saving changes; a
  /// month step lands on the month's last day when the day does not exist there). A wall time that a daylight-saving change
  /// skips becomes the time that far after the change. Absent when `date` or the result
  /// lies outside the calendar's range (about a million years either side of 2001).
  std::optional<Date> adding(CalendarUnit unit, std::int64_t value, Date date) const;

  /// The unit that contains `date`: from the first moment of its first day (midnight, or
  /// the first moment after midnight on a day that a daylight-saving change starts
  /// later) to the first moment of the next unit. A week starts on `firstWeekday`.
  /// Absent when the unit reaches outside the calendar's range.
  std::optional<DateInterval> interval(CalendarUnit unit, Date date) const;

  /// The first moment of day `day` of month `month` (1 = first month) of year `year`
  /// (an extended year: 0 is the year before 1). Numbers outside their ranges roll over
  /// into the neighbouring months and years (month 13 is the next year's first).
  /// Absent when the date lies outside the calendar's range.
  std::optional<Date> date(std::int64_t year, std::int64_t month, std::int64_t day) const;

  /// The (extended) year that contains `date`; absent outside the calendar's range.
  std::optional<std::int64_t> year(Date date) const;
};

}  // namespace Platform
