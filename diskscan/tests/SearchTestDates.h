#pragma once
// Moments and calendars for the search-date tests.
#include <gtest/gtest.h>

#include <string>

#include "platform/Calendar.h"
#include "platform/Date.h"

namespace DiskScanKit::SearchTesting {

/// "2025-03-15" (midnight UTC) or any full form that Date::fromISO8601 reads.
inline Platform::Date at(const std::string& iso) {
  const auto date = Platform::Date::fromISO8601(iso.size() == 10 ? iso + "T00:00:00Z" : iso);
  EXPECT_TRUE(date) << iso;
  return date.value_or(Platform::Date());
}

/// A Gregorian calendar in `zone` whose weeks start on `first`.
inline Platform::Calendar calendar(Platform::Weekday first = Platform::Weekday::monday,
                                   const std::string& zone = "UTC") {
  Platform::Calendar c;
  c.timeZone = Platform::TimeZone::named(zone);
  c.firstWeekday = first;
  return c;
}

/// Saturday 15 March 2025, 10:00 UTC: the moment the tables are worked out at.
inline const Platform::Date saturday = at("2025-03-15T10:00:00Z");

}  // namespace DiskScanKit::SearchTesting
