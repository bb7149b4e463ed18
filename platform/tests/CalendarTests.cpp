/*
 * Checks that Calendar carries year, month and day numbers into neighbouring units, and that it
 * gives nothing once a result leaves its range. Expected dates are ISO 8601 text read by the Date
 * class, so the tests lean on that parser too. A default Calendar reckons in UTC here.
 */
#include "platform/Calendar.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace Platform {
namespace {

Date at(const char* iso) { return Date::fromISO8601(iso).value_or(Date()); }

TEST(Calendar, NumbersRollOverIntoNeighbouringMonthsAndYears) {
  const Calendar utc;
  // Month 0 is December of the year before, so month -11 of 2025 is January 2024 and -12 is
  // December 2023. Day 0 is the last day of the month before.
  struct Case {
    std::int64_t year, month, day;
    const char* expected;
  } cases[] = {
      {2025, 1, 1, "2025-01-01T00:00:00Z"},   {2024, 13, 1, "2025-01-01T00:00:00Z"},
      {2025, 0, 1, "2024-12-01T00:00:00Z"},   {2025, -11, 1, "2024-01-01T00:00:00Z"},
      {2025, -12, 1, "2023-12-01T00:00:00Z"}, {2025, 2, 29, "2025-03-01T00:00:00Z"},
      {2024, 2, 29, "2024-02-29T00:00:00Z"},  {2025, 3, 0, "2025-02-28T00:00:00Z"},
      {2025, 1, 365, "2025-12-31T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utc.date(c.year, c.month, c.day), at(c.expected)) << c.year << "-" << c.month << "-" << c.day;
  }
}

TEST(Calendar, NothingOutsideItsRangeRatherThanAWrappedDate) {
  // ICU wraps its day numbers silently beyond a few million years: year 2,000,000,000
  // would come back as some day of year 932,420.
  constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();
  const Calendar utc;
  const Date now = at("2025-03-15T10:00:00Z");
  EXPECT_TRUE(utc.date(1'000'000, 1, 1));
  EXPECT_TRUE(utc.date(-1'000'000, 1, 1));
  // As a day number, 2,000,000,000 is already about 5.5 million years, and the int64 extremes
  // would overflow plain arithmetic.
  for (const std::int64_t year : {std::int64_t{2'000'000'000}, std::int64_t{-2'000'000'000}, most, least}) {
    EXPECT_FALSE(utc.date(year, 1, 1)) << year;
    EXPECT_FALSE(utc.date(2025, year, 1)) << year;
    EXPECT_FALSE(utc.date(2025, 1, year)) << year;
    EXPECT_FALSE(utc.adding(CalendarUnit::year, year, now)) << year;
    EXPECT_FALSE(utc.adding(CalendarUnit::day, year, now)) << year;
  }
  EXPECT_FALSE(utc.adding(CalendarUnit::year, 1'500'000, now));
  EXPECT_FALSE(utc.interval(CalendarUnit::day, Date(1e300)));
  // NaN compares false with any bound, so a plain "too large" test would let it through.
  EXPECT_FALSE(utc.interval(CalendarUnit::day, Date(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_FALSE(utc.year(Date(-1e300)));
  // Shows that now was really parsed, since at() falls back to a default Date.
  EXPECT_EQ(utc.year(now), 2025);
}

}  // namespace
}  // namespace Platform
