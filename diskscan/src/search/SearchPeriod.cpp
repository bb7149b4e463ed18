/*
 * Turns a search period, such as a day, a named month or a count of units ago, into the dates it
 * covers relative to `now`. The public functions first swap the caller's calendar for the search
 * one, then work through the helpers here. Dates the calendar cannot build fall back to `now`, so
 * a caller gets an interval rather than an error.
 */
#include "diskscan/SearchPeriod.h"

#include <functional>

#include "search/SearchSteps.h"
#include "diskscan/SearchCalendar.h"

namespace DiskScanKit {

using Platform::Calendar;
using Platform::CalendarUnit;
using Platform::Date;
using Platform::DateInterval;

namespace {

// Steps to just before the current unit's start and takes the unit found there, so months and
// years of differing length need no arithmetic.
DateInterval previous(const Calendar& calendar, CalendarUnit unit, Date now) {
  const DateInterval current = SearchSteps::containing(calendar, unit, now);
  return SearchSteps::containing(calendar, unit, current.start - 1);
}

DateInterval monthOf(const Calendar& calendar, std::int64_t month, std::int64_t year, Date now) {
  return SearchSteps::containing(calendar, CalendarUnit::month, calendar.date(year, month, 1).value_or(now));
}

// The latest month `month` that has begun by `now`: this year's, or last year's when this
// year's lies ahead.
DateInterval latestMonth(const Calendar& calendar, std::int64_t month, Date now) {
  const auto thisYear = calendar.year(now);
  if (!thisYear) return SearchSteps::containing(calendar, CalendarUnit::month, now);
  std::int64_t year = *thisYear;
  // With `now` in March 2025, month 5 starts later than `now` and becomes May 2024, while month 3
  // has begun and stays in 2025.
  if (const auto start = calendar.date(year, month, 1); start && *start > now) year = SearchSteps::shifted(year, -1);
  return monthOf(calendar, month, year, now);
}

DateInterval intervalIn(const SearchPeriod& period, const Calendar& calendar, Date now) {
  using Case = SearchPeriod::Case;
  switch (period.kind()) {
    case Case::today: return SearchSteps::containing(calendar, CalendarUnit::day, now);
    case Case::yesterday: return previous(calendar, CalendarUnit::day, now);
    case Case::thisWeek: return SearchSteps::containing(calendar, CalendarUnit::weekOfYear, now);
    case Case::lastWeek: return previous(calendar, CalendarUnit::weekOfYear, now);
    case Case::thisMonth: return SearchSteps::containing(calendar, CalendarUnit::month, now);
    case Case::lastMonth: return previous(calendar, CalendarUnit::month, now);
    case Case::thisYear: return SearchSteps::containing(calendar, CalendarUnit::year, now);
    case Case::lastYear: return previous(calendar, CalendarUnit::year, now);
    case Case::month:
      if (const auto year = period.yearOfMonth()) return monthOf(calendar, period.value(), *year, now);
      return latestMonth(calendar, period.value(), now);
    case Case::year:
      return SearchSteps::containing(calendar, CalendarUnit::year, calendar.date(period.value(), 1, 1).value_or(now));
    case Case::ago: {
      // Covers the whole unit around the moment: 3 months before 15 May is 15 February, which
      // gives all of February.
      const Date moment = SearchSteps::back(calendar, period.value(), period.unit(), now);
      return SearchSteps::containing(calendar, calendarUnit(period.unit()), moment);
    }
  }
  return DateInterval{now, now};
}

}  // namespace

DateInterval SearchPeriod::interval(Date now, const Calendar& calendar) const {
  return intervalIn(*this, gregorianForSearch(calendar), now);
}

// Resolves two periods together, so that a month without a year takes its year from the other end.
// Other pairs, and months that both have years, are resolved separately.
std::pair<DateInterval, DateInterval> SearchPeriod::range(const SearchPeriod& first, const SearchPeriod& second,
                                                          Date now, const Calendar& calendar) {
  const Calendar search = gregorianForSearch(calendar);
  if (first.kind() != Case::month || second.kind() != Case::month) {
    return {intervalIn(first, search, now), intervalIn(second, search, now)};
  }
  const std::int64_t firstMonth = first.value(), secondMonth = second.value();
  const auto firstYear = first.yearOfMonth(), secondYear = second.yearOfMonth();
  if (firstYear && secondYear) return {intervalIn(first, search, now), intervalIn(second, search, now)};
  if (secondYear) {
    // November to February 2024: 11 > 2, so the first month falls in 2023.
    const std::int64_t year = SearchSteps::shifted(*secondYear, firstMonth > secondMonth ? -1 : 0);
    return {monthOf(search, firstMonth, year, now), intervalIn(second, search, now)};
  }
  if (firstYear) {
    // November 2023 to February: 2 < 11, so the second month falls in 2024.
    const std::int64_t year = SearchSteps::shifted(*firstYear, secondMonth < firstMonth ? 1 : 0);
    return {intervalIn(first, search, now), monthOf(search, secondMonth, year, now)};
  }
  // With no year on either side, the second month is fixed first and the first is placed at or
  // before it. In June 2025, April to February gives February 2025 and April 2024, though April
  // alone would mean 2025.
  const DateInterval later = latestMonth(search, secondMonth, now);
  const auto year = search.year(later.start);
  if (!year) return {intervalIn(first, search, now), later};
  return {monthOf(search, firstMonth, SearchSteps::shifted(*year, firstMonth > secondMonth ? -1 : 0), now), later};
}

}  // namespace DiskScanKit

std::size_t std::hash<DiskScanKit::SearchPeriod>::operator()(const DiskScanKit::SearchPeriod& period) const noexcept {
  std::size_t seed = static_cast<std::size_t>(period.kind());
  using DiskScanKit::SearchSteps::mixHash;
  mixHash(seed, std::hash<std::int64_t>{}(period.value()));
  // The added 1 keeps a year whose hash is 0 distinct from no year.
  mixHash(seed, period.yearOfMonth() ? std::hash<std::int64_t>{}(*period.yearOfMonth()) + 1 : 0);
  mixHash(seed, static_cast<std::size_t>(period.unit()));
  return seed;
}
