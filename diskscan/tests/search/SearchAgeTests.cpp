/*
 * Checks how an age turns into date bounds for a given now and calendar. The lower bound is
 * inclusive and the upper one exclusive, and a missing bound leaves that side open. Ages made of a
 * number and a unit step back from the exact moment, while ages made of periods take the edges of
 * whole days, months or years. Further tests cover clock changes, system midnights and equality of
 * nested ages.
 */
#include "diskscan/SearchAge.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "SearchTestDates.h"
#include "testsupport/Child.h"

namespace DiskScanKit {
namespace {

using Platform::Calendar;
using Platform::Date;
using Platform::Weekday;
using SearchTesting::at;
using SearchTesting::saturday;

std::optional<Date> none() { return std::nullopt; }

Calendar utcMonday() { return SearchTesting::calendar(); }

std::string shown(const std::optional<Date>& d) { return d ? d->iso8601() : "-"; }

// Now is 10:00 UTC, so two weeks back is 1 March at 10:00. after(lastMonth) starts where February
// ends and notAfter(lastMonth) stops there, which keeps February itself in. between takes the
// earlier start and the later end, so 2020 and 2018 in that order still give 2018-01-01 to
// 2021-01-01. both takes the later start and the earlier end: 13 February to 8 March.
TEST(SearchAge, BoundsAroundSaturdayFifteenthOfMarch) {
  struct Case {
    SearchAge age;
    std::optional<Date> from, before;
  } cases[] = {
      {SearchAge::olderThan(2, AgeUnit::weeks), none(), at("2025-03-01T10:00:00Z")},
      {SearchAge::within(30, AgeUnit::days), at("2025-02-13T10:00:00Z"), none()},
      {SearchAge::within(1, AgeUnit::months), at("2025-02-15T10:00:00Z"), none()},
      {SearchAge::olderThan(1, AgeUnit::years), none(), at("2024-03-15T10:00:00Z")},
      {SearchAge::during(SearchPeriod::today()), at("2025-03-15"), at("2025-03-16")},
      {SearchAge::before(SearchPeriod::today()), none(), at("2025-03-15")},
      {SearchAge::after(SearchPeriod::lastMonth()), at("2025-03-01"), none()},
      {SearchAge::notAfter(SearchPeriod::lastMonth()), none(), at("2025-03-01")},
      {SearchAge::since(SearchPeriod::yesterday()), at("2025-03-14"), none()},
      {SearchAge::between(SearchPeriod::month(11), SearchPeriod::month(2)), at("2024-11-01"), at("2025-03-01")},
      {SearchAge::between(SearchPeriod::month(2), SearchPeriod::month(11)), at("2024-02-01"), at("2024-12-01")},
      {SearchAge::between(SearchPeriod::year(2020), SearchPeriod::year(2018)), at("2018-01-01"), at("2021-01-01")},
      {SearchAge::between(SearchPeriod::thisMonth(), SearchPeriod::month(1)), at("2025-01-01"), at("2025-04-01")},
      {SearchAge::both(SearchAge::within(30, AgeUnit::days), SearchAge::olderThan(7, AgeUnit::days)),
       at("2025-02-13T10:00:00Z"), at("2025-03-08T10:00:00Z")},
  };
  for (const auto& c : cases) {
    const DateBounds got = c.age.bounds(saturday, utcMonday());
    EXPECT_EQ(got, (DateBounds{c.from, c.before})) << shown(got.from) << " .. " << shown(got.before);
  }
}

TEST(SearchAge, BothOfDisjointAgesIsEmpty) {
  const SearchAge age = SearchAge::both(SearchAge::since(SearchPeriod::thisMonth()),
                                        SearchAge::before(SearchPeriod::thisMonth()));
  // Both sides meet at 2025-03-01. The upper bound is exclusive, so nothing fits between two equal
  // bounds.
  EXPECT_TRUE(age.bounds(saturday, utcMonday()).isEmpty());
  const SearchAge nested = SearchAge::both(age, SearchAge::within(1, AgeUnit::years));
  // Adding a wider age must not reopen the span.
  EXPECT_TRUE(nested.bounds(saturday, utcMonday()).isEmpty());
}

TEST(SearchAge, StepsKeepTheWallClockAcrossDaylightSavingChanges) {
  Calendar berlin = utcMonday();
  berlin.timeZone = Platform::TimeZone::named("Europe/Berlin");
  // Clocks went forward on 30 March 2025 at 02:00: a day back from 12:00 CEST is 12:00 CET,
  // 23 hours earlier.
  EXPECT_EQ(SearchAge::olderThan(1, AgeUnit::days).bounds(at("2025-03-31T12:00:00+02:00"), berlin).before,
            at("2025-03-30T12:00:00+02:00"));
  // This step crosses the change: from 10:00 UTC back to 11:00 UTC the day before is 23 hours. The
  // step above stays within summer time and is a full 24.
  EXPECT_EQ(SearchAge::olderThan(1, AgeUnit::days).bounds(at("2025-03-30T12:00:00+02:00"), berlin).before,
            at("2025-03-29T12:00:00+01:00"));
  // A step that lands on 02:30 of that day, which did not exist, moves on by the hour skipped.
  EXPECT_EQ(SearchAge::within(1, AgeUnit::weeks).bounds(at("2025-04-06T02:30:00+02:00"), berlin).from,
            at("2025-03-30T03:30:00+02:00"));
}

TEST(SearchAge, StepsKeepTheFractionOfASecondOfNow) {
  // 10:00:00.0004 UTC on 15 March 2025; one unit back lies this many whole seconds earlier.
  const Date now = Date::fromUnix(1742032800.0004);
  // The seconds hold for this date: the month back crosses February 2025 with its 28 days, and the
  // year back starts after 29 February 2024.
  const std::pair<AgeUnit, double> steps[] = {{AgeUnit::days, 86'400},
                                             {AgeUnit::weeks, 7 * 86'400},
                                             {AgeUnit::months, 28 * 86'400},
                                             {AgeUnit::years, 365 * 86'400}};
  for (const auto& [unit, seconds] : steps) {
    // The comparison is exact, so a step done in whole seconds that dropped the .0004 would fail
    // here.
    EXPECT_EQ(SearchAge::olderThan(1, unit).bounds(now, utcMonday()).before, now - seconds) << rawValue(unit);
    EXPECT_EQ(SearchAge::within(1, unit).bounds(now, utcMonday()).from, now - seconds) << rawValue(unit);
  }
}

TEST(SearchAge, DuringTodayStartsAtTheSystemsMidnight) {
  // Mexico City has kept -06:00 all year since 2023, where ICU 72's own data still had
  // daylight time (today began at 05:00 UTC, an hour early); ICU 72 does not know Ciudad
  // Juarez at all and took it for UTC.
  const Date now = at("2025-06-15T18:00:00Z");
  for (const char* zone : {"America/Mexico_City", "America/Ciudad_Juarez", "America/Coyhaique", "Africa/Cairo"}) {
    // setenv and tzset change the zone of a whole process, so the C library's answer is worked out
    // in a child and comes back as numbers.
    const auto midnights = Testing::numbersFromChild(2, [&] {
      ::setenv("TZ", zone, 1);
      ::tzset();
      std::vector<std::int64_t> found;
      for (const int day : {15, 16}) {
        std::tm local{};
        local.tm_year = 2025 - 1900;
        // tm_mon counts from 0, so 5 is June.
        local.tm_mon = 5;
        local.tm_mday = day;
        // Lets mktime decide about summer time; a fixed 0 would be an hour off in a zone that
        // observes it in June.
        local.tm_isdst = -1;
        found.push_back(std::mktime(&local));
      }
      return found;
    });
    // Stops here unless both midnights arrived, since they are indexed next.
    ASSERT_EQ(midnights.size(), 2u) << zone;
    const DateBounds today{Date::fromUnix(static_cast<double>(midnights[0])),
                           Date::fromUnix(static_cast<double>(midnights[1]))};
    const Calendar there = SearchTesting::calendar(Weekday::monday, zone);
    EXPECT_EQ(SearchAge::during(SearchPeriod::today()).bounds(now, there), today) << zone << ": " << shown(today.from);
  }
}

TEST(SearchAge, EqualAndHashedByCaseAndPayloadAtAnyDepth) {
  const auto make = [] {
    return SearchAge::both(SearchAge::olderThan(2, AgeUnit::weeks),
                           SearchAge::both(SearchAge::during(SearchPeriod::month(3)),
                                           SearchAge::between(SearchPeriod::today(), SearchPeriod::year(2020))));
  };
  EXPECT_EQ(make(), make());
  EXPECT_EQ(std::hash<SearchAge>{}(make()), std::hash<SearchAge>{}(make()));
  // Differs in a single leaf two levels down. month(3) and month(3, 2025) stay unequal even for a
  // now at which both mean March 2025, because equality compares the case and its payload, not the
  // dates they lead to.
  EXPECT_NE(make(), SearchAge::both(SearchAge::olderThan(2, AgeUnit::weeks),
                                    SearchAge::both(SearchAge::during(SearchPeriod::month(3, 2025)),
                                                    SearchAge::between(SearchPeriod::today(), SearchPeriod::year(2020)))));
  EXPECT_NE(SearchAge::before(SearchPeriod::today()), SearchAge::since(SearchPeriod::today()));
  EXPECT_NE(SearchAge::olderThan(2, AgeUnit::weeks), SearchAge::within(2, AgeUnit::weeks));
  const std::unordered_set<SearchAge> set = {make(), make(), SearchAge::during(SearchPeriod::today()),
                                             SearchAge::during(SearchPeriod::yesterday())};
  // The two trees built separately collapse into one entry.
  EXPECT_EQ(set.size(), 3u);
}

}  // namespace
}  // namespace DiskScanKit
