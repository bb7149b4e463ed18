/*
 * Checks how a period becomes a date interval for a given now and calendar. interval() resolves
 * one period by itself, while range() resolves two together, so that a month without a year can
 * take its year from the other side. Most expected values are worked out from Saturday 15 March
 * 2025. The later tests change the zone, the first weekday and the calendar system, and then pass
 * numbers that no calendar can hold.
 */
#include "diskscan/SearchPeriod.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <unordered_set>

#include "SearchTestDates.h"
#include "diskscan/SearchCalendar.h"

namespace DiskScanKit {
namespace {

using Platform::Calendar;
using Platform::Date;
using Platform::DateInterval;
using Platform::Weekday;
using SearchTesting::at;
using SearchTesting::calendar;
using SearchTesting::saturday;

// The end is exclusive, so neighbouring periods share an instant: yesterday ends at the moment
// today starts.
DateInterval span(const std::string& start, const std::string& end) { return {at(start), at(end)}; }

std::string shown(const DateInterval& i) { return i.start.iso8601() + " .. " + i.end.iso8601(); }

TEST(SearchPeriod, IntervalsAroundSaturdayFifteenthOfMarch) {
  // A month without a year is the latest one that has begun: month 3 is this year's and month 4 is
  // April 2024. With a year, month numbers outside 1 to 12 roll over, so 13 of 2024 is January
  // 2025 and 0 of 2025 is December 2024. ago steps back first and then takes the whole unit around
  // that day: two weeks back is 1 March, in the week from 24 February. A negative count goes
  // forward.
  struct Case {
    SearchPeriod period;
    DateInterval expected;
  } cases[] = {
      {SearchPeriod::today(), span("2025-03-15", "2025-03-16")},
      {SearchPeriod::yesterday(), span("2025-03-14", "2025-03-15")},
      {SearchPeriod::thisWeek(), span("2025-03-10", "2025-03-17")},
      {SearchPeriod::lastWeek(), span("2025-03-03", "2025-03-10")},
      {SearchPeriod::thisMonth(), span("2025-03-01", "2025-04-01")},
      {SearchPeriod::lastMonth(), span("2025-02-01", "2025-03-01")},
      {SearchPeriod::thisYear(), span("2025-01-01", "2026-01-01")},
      {SearchPeriod::lastYear(), span("2024-01-01", "2025-01-01")},
      {SearchPeriod::month(3), span("2025-03-01", "2025-04-01")},
      {SearchPeriod::month(4), span("2024-04-01", "2024-05-01")},
      {SearchPeriod::month(4, 2026), span("2026-04-01", "2026-05-01")},
      {SearchPeriod::month(2, 2024), span("2024-02-01", "2024-03-01")},
      {SearchPeriod::month(13, 2024), span("2025-01-01", "2025-02-01")},
      {SearchPeriod::month(0, 2025), span("2024-12-01", "2025-01-01")},
      {SearchPeriod::year(2023), span("2023-01-01", "2024-01-01")},
      {SearchPeriod::ago(3, AgeUnit::days), span("2025-03-12", "2025-03-13")},
      {SearchPeriod::ago(2, AgeUnit::weeks), span("2025-02-24", "2025-03-03")},
      {SearchPeriod::ago(1, AgeUnit::months), span("2025-02-01", "2025-03-01")},
      {SearchPeriod::ago(2, AgeUnit::years), span("2023-01-01", "2024-01-01")},
      {SearchPeriod::ago(-1, AgeUnit::days), span("2025-03-16", "2025-03-17")},
  };
  for (const auto& c : cases) {
    const DateInterval got = c.period.interval(saturday, calendar());
    EXPECT_EQ(got, c.expected) << shown(got) << " expected " << shown(c.expected);
  }
}

// The week starts on the latest first weekday that is not after now. For Saturday 15 March that is
// the 9th with Sunday, the 12th with Wednesday, and the same day with Saturday.
TEST(SearchPeriod, WeeksStartOnTheCallersFirstWeekday) {
  struct Case {
    Weekday first;
    DateInterval expected;
  } cases[] = {
      {Weekday::sunday, span("2025-03-09", "2025-03-16")},
      {Weekday::monday, span("2025-03-10", "2025-03-17")},
      {Weekday::wednesday, span("2025-03-12", "2025-03-19")},
      {Weekday::saturday, span("2025-03-15", "2025-03-22")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SearchPeriod::thisWeek().interval(saturday, calendar(c.first)), c.expected) << static_cast<int>(c.first);
  }
  // One second before a Monday start belongs to the week before.
  EXPECT_EQ(SearchPeriod::thisWeek().interval(at("2025-03-09T23:59:59Z"), calendar()),
            span("2025-03-03", "2025-03-10"));
}

TEST(SearchPeriod, MonthLengthsAndTheTurnOfTheYear) {
  // A month counts as begun from its first instant, so month 12 asked at midnight on 1 December
  // 2025 is the new one, while on 1 January 2025 it is December 2024. Last month from 31 March
  // 2024 is February, although February has no day 31.
  struct Case {
    const char* now;
    SearchPeriod period;
    DateInterval expected;
  } cases[] = {
      {"2025-01-10T12:00:00Z", SearchPeriod::lastMonth(), span("2024-12-01", "2025-01-01")},
      {"2024-03-31T12:00:00Z", SearchPeriod::lastMonth(), span("2024-02-01", "2024-03-01")},
      {"2024-02-29T12:00:00Z", SearchPeriod::thisMonth(), span("2024-02-01", "2024-03-01")},
      {"2023-02-14T12:00:00Z", SearchPeriod::thisMonth(), span("2023-02-01", "2023-03-01")},
      {"2025-04-30T12:00:00Z", SearchPeriod::thisMonth(), span("2025-04-01", "2025-05-01")},
      // One month before 31 March is the end of February, so its month is February.
      {"2025-03-31T12:00:00Z", SearchPeriod::ago(1, AgeUnit::months), span("2025-02-01", "2025-03-01")},
      {"2025-01-01T00:00:00Z", SearchPeriod::yesterday(), span("2024-12-31", "2025-01-01")},
      {"2025-01-01T00:00:00Z", SearchPeriod::month(12), span("2024-12-01", "2025-01-01")},
      {"2025-12-01T00:00:00Z", SearchPeriod::month(12), span("2025-12-01", "2026-01-01")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.period.interval(at(c.now), calendar()), c.expected) << c.now;
  }
}

TEST(SearchPeriod, BetweenInfersYearsSoTheSpanRunsForward) {
  // Without years, the second month is its latest begun one and the first is placed at or before
  // it: 2 and 11 give February and November 2024, though February 2025 has begun as well. One
  // given year fixes the other side, so 11 with 2 of 2026 gives November 2025. Two given years are
  // left as they are.
  struct Case {
    SearchPeriod first, second;
    DateInterval firstExpected, secondExpected;
  } cases[] = {
      {SearchPeriod::month(11), SearchPeriod::month(2), span("2024-11-01", "2024-12-01"),
       span("2025-02-01", "2025-03-01")},
      {SearchPeriod::month(2), SearchPeriod::month(11), span("2024-02-01", "2024-03-01"),
       span("2024-11-01", "2024-12-01")},
      {SearchPeriod::month(11), SearchPeriod::month(2, 2026), span("2025-11-01", "2025-12-01"),
       span("2026-02-01", "2026-03-01")},
      {SearchPeriod::month(11, 2024), SearchPeriod::month(2), span("2024-11-01", "2024-12-01"),
       span("2025-02-01", "2025-03-01")},
      {SearchPeriod::month(2, 2024), SearchPeriod::month(11), span("2024-02-01", "2024-03-01"),
       span("2024-11-01", "2024-12-01")},
      {SearchPeriod::month(5), SearchPeriod::month(5), span("2024-05-01", "2024-06-01"),
       span("2024-05-01", "2024-06-01")},
      {SearchPeriod::month(11, 2020), SearchPeriod::month(2, 2019), span("2020-11-01", "2020-12-01"),
       span("2019-02-01", "2019-03-01")},
      // Only one side a month: each period is its own, January this year's.
      {SearchPeriod::thisMonth(), SearchPeriod::month(1), span("2025-03-01", "2025-04-01"),
       span("2025-01-01", "2025-02-01")},
  };
  for (const auto& c : cases) {
    // The pair comes back in the order of the arguments, not sorted, so the row with 2020 and 2019
    // runs backwards.
    const auto [first, second] = SearchPeriod::range(c.first, c.second, saturday, calendar());
    EXPECT_EQ(first, c.firstExpected) << shown(first);
    EXPECT_EQ(second, c.secondExpected) << shown(second);
  }
}

TEST(SearchPeriod, DaysStartAtMidnightInTheCallersZoneNotTheProcesss) {
  // 12:00 UTC on 15 March is already 01:00 on 16 March in Auckland (UTC+13 in March).
  EXPECT_EQ(SearchPeriod::today().interval(at("2025-03-15T12:00:00Z"), calendar(Weekday::monday, "Pacific/Auckland")),
            span("2025-03-15T11:00:00Z", "2025-03-16T11:00:00Z"));
  // New York is at UTC-5 on both New Year's Days, so the two ends are at 05:00 UTC.
  EXPECT_EQ(SearchPeriod::year(2025).interval(saturday, calendar(Weekday::monday, "America/New_York")),
            span("2025-01-01T05:00:00Z", "2026-01-01T05:00:00Z"));
}

TEST(SearchPeriod, DaysWithoutAMidnightStartAtTheirFirstMoment) {
  // Sao Paulo moved its clocks from 00:00 to 01:00 on 4 November 2018, so that day had no
  // midnight and only 23 hours; 3 November is whole.
  const Calendar saoPaulo = calendar(Weekday::sunday, "America/Sao_Paulo");
  const Date noon = at("2018-11-04T12:00:00-02:00");
  // From 03:00 UTC to 02:00 UTC the next day is 23 hours, so the end has to be the start of the
  // next day and not the start plus 24 hours.
  EXPECT_EQ(SearchPeriod::today().interval(noon, saoPaulo),
            span("2018-11-04T01:00:00-02:00", "2018-11-05T00:00:00-02:00"));
  // Yesterday ends at 01:00, exactly where today starts, so the skipped hour leaves neither a gap
  // nor an overlap.
  EXPECT_EQ(SearchPeriod::yesterday().interval(noon, saoPaulo),
            span("2018-11-03T00:00:00-03:00", "2018-11-04T01:00:00-02:00"));
  // The week (first weekday Sunday) starts on that day too.
  EXPECT_EQ(SearchPeriod::thisWeek().interval(noon, saoPaulo),
            span("2018-11-04T01:00:00-02:00", "2018-11-11T00:00:00-02:00"));
  // Havana moved its clocks back from 01:00 to 00:00 on 4 November 2018: that day had two
  // midnights, starts at the first and lasts 25 hours.
  EXPECT_EQ(SearchPeriod::today().interval(at("2018-11-04T12:00:00-05:00"), calendar(Weekday::sunday, "America/Havana")),
            span("2018-11-04T00:00:00-04:00", "2018-11-05T00:00:00-05:00"));
}

TEST(SearchPeriod, AnyCalendarSystemGivesGregorianAnswers) {
  for (const char* system : {"buddhist", "hebrew", "japanese", "islamic"}) {
    Calendar other = calendar(Weekday::monday, "Europe/Berlin");
    // Numbers are taken as Gregorian whatever calendar the caller uses: 2025 read as a Buddhist
    // year would be 1482.
    other.identifier = system;
    EXPECT_EQ(SearchPeriod::year(2025).interval(saturday, other),
              span("2024-12-31T23:00:00Z", "2025-12-31T23:00:00Z"))
        << system;
    // April 2024 lies in Berlin's summer time, so its midnights are at 22:00 UTC the day before,
    // against 23:00 for the January edges above.
    EXPECT_EQ(SearchPeriod::month(4).interval(saturday, other), span("2024-03-31T22:00:00Z", "2024-04-30T22:00:00Z"))
        << system;
    const Calendar search = gregorianForSearch(other);
    // The calendar system is swapped, but the zone and first weekday must survive, since midnights
    // and week starts depend on them.
    EXPECT_EQ(search.identifier, "gregorian");
    EXPECT_EQ(search.timeZone, Platform::TimeZone::named("Europe/Berlin"));
    EXPECT_EQ(search.firstWeekday, Weekday::monday);
  }
}

TEST(SearchPeriod, NumbersBeyondTheCalendarFallBackToNow) {
  constexpr std::int64_t huge = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t tiny = std::numeric_limits<std::int64_t>::min();
  const DateInterval march = span("2025-03-01", "2025-04-01");
  const DateInterval today = span("2025-03-15", "2025-03-16");
  // An unusable number gives the period of the same size around now: this year, this month or
  // today.
  EXPECT_EQ(SearchPeriod::year(huge).interval(saturday, calendar()), span("2025-01-01", "2026-01-01"));
  EXPECT_EQ(SearchPeriod::month(huge).interval(saturday, calendar()), march);
  EXPECT_EQ(SearchPeriod::month(3, tiny).interval(saturday, calendar()), march);
  // INT64_MIN has no positive counterpart, so a plain negation to step back would overflow.
  EXPECT_EQ(SearchPeriod::ago(tiny, AgeUnit::days).interval(saturday, calendar()), today);
  EXPECT_EQ(SearchPeriod::ago(huge, AgeUnit::days).interval(saturday, calendar()), today);
  // The year inference at the ends of the range neither overflows nor throws.
  const auto [first, second] =
      SearchPeriod::range(SearchPeriod::month(11), SearchPeriod::month(2, tiny), saturday, calendar());
  // The November before a February in the lowest year would need tiny - 1, which 64 bits cannot
  // hold. Both sides fall back to the month of now, which is March and neither of the months asked
  // for.
  EXPECT_EQ(first, march);
  EXPECT_EQ(second, march);
}

TEST(SearchPeriod, EqualAndHashedByCaseAndPayload) {
  EXPECT_EQ(SearchPeriod::month(3), SearchPeriod::month(3));
  // The two stay different even when now lies in March 2025 and both give the same interval.
  EXPECT_NE(SearchPeriod::month(3), SearchPeriod::month(3, 2025));
  EXPECT_NE(SearchPeriod::year(3), SearchPeriod::month(3));
  EXPECT_NE(SearchPeriod::ago(3, AgeUnit::days), SearchPeriod::ago(3, AgeUnit::weeks));
  const std::unordered_set<SearchPeriod> set = {SearchPeriod::today(), SearchPeriod::month(3),
                                                SearchPeriod::month(3, 2025), SearchPeriod::month(3)};
  EXPECT_EQ(set.size(), 3u);
}

}  // namespace
}  // namespace DiskScanKit
