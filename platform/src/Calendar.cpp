#include "platform/Calendar.h"

#include <unicode/calendar.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace Platform {
namespace {

constexpr double millisecondsPerSecond = 1000.0;

// ICU computes day numbers in 32 bits and silently wraps beyond a few million years, so
// the calendars here keep to a million years either side of the reference date; every
// moment, step and year outside that is one that the calendar cannot build.
constexpr std::int64_t rangeInYears = 1'000'000;
constexpr double rangeInSeconds = static_cast<double>(rangeInYears) * 366 * 86400;
constexpr std::int64_t rangeInDays = rangeInYears * 366;

bool inRange(Date date) { return std::fabs(date.secondsSinceReferenceDate) <= rangeInSeconds; }

std::optional<int32_t> narrow(std::int64_t value) {
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(value);
}

std::unique_ptr<icu::Calendar> makeCalendar(const Calendar& settings) {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale(settings.locale.c_str());
  locale.setKeywordValue("calendar", settings.identifier.c_str(), status);
  if (U_FAILURE(status)) return nullptr;
  std::unique_ptr<icu::Calendar> calendar(
      icu::Calendar::createInstance(settings.timeZone.icuZone().release(), locale, status));
  if (U_FAILURE(status) || !calendar) return nullptr;
  calendar->setFirstDayOfWeek(static_cast<UCalendarDaysOfWeek>(settings.firstWeekday));
  const int minimumDays = settings.minimumDaysInFirstWeek < 1 ? 1 : settings.minimumDaysInFirstWeek > 7 ? 7 : settings.minimumDaysInFirstWeek;
  calendar->setMinimalDaysInFirstWeek(static_cast<uint8_t>(minimumDays));
  calendar->setLenient(true);
  return calendar;
}

bool sameSettings(const Calendar& a, const Calendar& b) {
  return a.identifier == b.identifier && a.firstWeekday == b.firstWeekday &&
         a.minimumDaysInFirstWeek == b.minimumDaysInFirstWeek && a.locale == b.locale && a.timeZone == b.timeZone;
}

// An ICU calendar for the settings, for this thread alone (ICU calendars are not
// thread-safe). Making one copies its zone, and ICU works out every transition of a copy
// anew (some 80 µs for a zone with daylight time), so each thread keeps the few it made
// last; every operation sets the moment or the fields it works from.
icu::Calendar* calendarFor(const Calendar& settings) {
  struct Kept {
    Calendar settings;
    std::unique_ptr<icu::Calendar> calendar;
  };
  constexpr std::size_t mostKept = 4;
  thread_local std::vector<Kept> kept;  // the most recently used last
  const auto found =
      std::find_if(kept.begin(), kept.end(), [&](const Kept& k) { return sameSettings(k.settings, settings); });
  if (found == kept.end()) {
    std::unique_ptr<icu::Calendar> made = makeCalendar(settings);
    if (!made) return nullptr;
    if (kept.size() == mostKept) kept.erase(kept.begin());
    kept.push_back({settings, std::move(made)});
  } else {
    std::rotate(found, found + 1, kept.end());
  }
  icu::Calendar* calendar = kept.back().calendar.get();
  calendar->setSkippedWallTimeOption(UCAL_WALLTIME_LAST);
  calendar->setRepeatedWallTimeOption(UCAL_WALLTIME_LAST);
  return calendar;
}

bool setMilliseconds(icu::Calendar& calendar, UDate milliseconds) {
  UErrorCode status = U_ZERO_ERROR;
  calendar.setTime(milliseconds, status);
  return U_SUCCESS(status);
}

bool setDate(icu::Calendar& calendar, Date date) {
  return inRange(date) && setMilliseconds(calendar, date.unixSeconds() * millisecondsPerSecond);
}

std::optional<Date> currentDate(const icu::Calendar& calendar) {
  UErrorCode status = U_ZERO_ERROR;
  const UDate milliseconds = calendar.getTime(status);
  if (U_FAILURE(status)) return std::nullopt;
  const Date date = Date::fromUnix(milliseconds / millisecondsPerSecond);
  if (!inRange(date)) return std::nullopt;
  return date;
}

// The first moment of a day given by fields that may roll over. Midnight that a
// daylight-saving change skips becomes the first moment after the change; midnight that
// occurs twice is its first occurrence.
std::optional<Date> startOfDay(icu::Calendar& calendar, int64_t year, int64_t month, int64_t day) {
  // Months roll over into years here, so that ICU sees only numbers it can add up.
  if (year < -2 * rangeInYears || year > 2 * rangeInYears || month < -24 * rangeInYears || month > 24 * rangeInYears) {
    return std::nullopt;
  }
  const std::int64_t carriedYears = month >= 0 ? month / 12 : -((11 - month) / 12);
  year += carriedYears;
  month -= carriedYears * 12;
  if (year < -rangeInYears || year > rangeInYears || day < -rangeInDays || day > rangeInDays) return std::nullopt;
  calendar.setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
  calendar.setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
  calendar.clear();
  calendar.set(UCAL_EXTENDED_YEAR, static_cast<int32_t>(year));
  calendar.set(UCAL_MONTH, static_cast<int32_t>(month));
  calendar.set(UCAL_DATE, static_cast<int32_t>(day));
  return currentDate(calendar);
}

struct Fields {
  int32_t year, month, day, weekday;
};

std::optional<Fields> fields(icu::Calendar& calendar, Date date) {
  if (!setDate(calendar, date)) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  Fields f{calendar.get(UCAL_EXTENDED_YEAR, status), calendar.get(UCAL_MONTH, status),
           calendar.get(UCAL_DATE, status), calendar.get(UCAL_DAY_OF_WEEK, status)};
  if (U_FAILURE(status)) return std::nullopt;
  return f;
}

}  // namespace

std::optional<Date> Calendar::adding(CalendarUnit unit, std::int64_t value, Date date) const {
  static constexpr std::int64_t unitsPerYear[] = {366, 53, 12, 1};
  const std::int64_t limit = 2 * rangeInYears * unitsPerYear[static_cast<int>(unit)];
  if (value < -limit || value > limit) return std::nullopt;
  const auto amount = narrow(value);
  icu::Calendar* calendar = calendarFor(*this);
  // ICU works a month or year step out from whole milliseconds and drops the rest, so the
  // step is taken from the whole millisecond and its length added to `date` itself.
  const UDate whole = std::floor(date.unixSeconds() * millisecondsPerSecond);
  if (!amount || !calendar || !inRange(date) || !setMilliseconds(*calendar, whole)) return std::nullopt;
  static constexpr UCalendarDateFields fieldOf[] = {UCAL_DATE, UCAL_WEEK_OF_YEAR, UCAL_MONTH, UCAL_YEAR};
  UErrorCode status = U_ZERO_ERROR;
  calendar->add(fieldOf[static_cast<int>(unit)], *amount, status);
  const UDate stepped = calendar->getTime(status);
  if (U_FAILURE(status)) return std::nullopt;
  const Date result = date + (stepped - whole) / millisecondsPerSecond;
  if (!inRange(result)) return std::nullopt;
  return result;
}

std::optional<DateInterval> Calendar::interval(CalendarUnit unit, Date date) const {
  icu::Calendar* calendar = calendarFor(*this);
  if (!calendar) return std::nullopt;
  const auto f = fields(*calendar, date);
  if (!f) return std::nullopt;
  int64_t year = f->year, month = f->month, day = f->day;
  int64_t nextYear = year, nextMonth = month, nextDay = day;
  switch (unit) {
    case CalendarUnit::day:
      nextDay = day + 1;
      break;
    case CalendarUnit::weekOfYear:
      day -= (f->weekday - static_cast<int>(firstWeekday) + 7) % 7;
      nextDay = day + 7;
      break;
    case CalendarUnit::month:
      day = nextDay = 1;
      nextMonth = month + 1;
      break;
    case CalendarUnit::year:
      month = nextMonth = 0;
      day = nextDay = 1;
      nextYear = year + 1;
      break;
  }
  const auto start = startOfDay(*calendar, year, month, day);
  const auto end = startOfDay(*calendar, nextYear, nextMonth, nextDay);
  if (!start || !end) return std::nullopt;
  return DateInterval{*start, *end};
}

std::optional<Date> Calendar::date(std::int64_t year, std::int64_t month, std::int64_t day) const {
  icu::Calendar* calendar = calendarFor(*this);
  if (!calendar || month == std::numeric_limits<int64_t>::min()) return std::nullopt;
  return startOfDay(*calendar, year, month - 1, day);
}

std::optional<std::int64_t> Calendar::year(Date date) const {
  icu::Calendar* calendar = calendarFor(*this);
  if (!calendar) return std::nullopt;
  const auto f = fields(*calendar, date);
  if (!f) return std::nullopt;
  return f->year;
}

}  // namespace Platform
