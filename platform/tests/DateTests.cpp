/*
 * Checks Date, which counts seconds from the start of 2001 in UTC, against Unix time, timespec and
 * ISO 8601 text, and checks that the clocks give plausible readings.
 */
#include "platform/Date.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {
using Platform::Date;

TEST(Date, UnixAndTimespecConversions) {
  // 978307200 is the Unix time of 2001-01-01T00:00:00Z, where Date is zero.
  EXPECT_EQ(Date::fromUnix(978307200.0).secondsSinceReferenceDate, 0.0);
  EXPECT_EQ(Date(0).unixSeconds(), 978307200.0);

  const Date d = Date::fromTimespec(timespec{1700000000, 250000000});
  EXPECT_DOUBLE_EQ(d.unixSeconds(), 1700000000.25);
  const timespec back = d.toTimespec();
  EXPECT_EQ(back.tv_sec, 1700000000);
  EXPECT_EQ(back.tv_nsec, 250000000);

  // Before 1970: whole seconds round down, nanoseconds stay positive.
  const timespec early = Date::fromUnix(-1.5).toTimespec();
  // -1.5 rounds down to -2 and leaves half a second, as -2 + 0.5 = -1.5.
  EXPECT_EQ(early.tv_sec, -2);
  EXPECT_EQ(early.tv_nsec, 500000000);
}

TEST(Date, Iso8601Text) {
  struct Row {
    double unix;
    const char* text;
  } rows[] = {
      {0, "1970-01-01T00:00:00Z"},
      {978307200, "2001-01-01T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {1797417549.9, "2026-12-16T10:39:09Z"},
      {-0.5, "1969-12-31T23:59:59Z"},
      {4102444799, "2099-12-31T23:59:59Z"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    // The text drops fractions by rounding down, so -0.5 falls in second -1, the last one of 1969.
    EXPECT_EQ(Date::fromUnix(r.unix).iso8601(), r.text);
    EXPECT_EQ(Date::fromISO8601(r.text)->unixSeconds(), std::floor(r.unix));
  }
  // 01:00 at an offset of +01:00 is midnight UTC, so only the fraction is left.
  EXPECT_DOUBLE_EQ(Date::fromISO8601("2001-01-01T01:00:00.25+01:00")->secondsSinceReferenceDate, 0.25);
  // Covers a missing time, month 13, a missing zone, text after the zone, a space in place of the
  // T and a letter in the year.
  for (const char* bad : {"", "2001-01-01", "2001-13-01T00:00:00Z", "2001-01-01T00:00:00", "2001-01-01T00:00:00Zx",
                          "2001-01-01 00:00:00Z", "20a1-01-01T00:00:00Z"})
    EXPECT_FALSE(Date::fromISO8601(bad)) << bad;
}

TEST(Date, ClocksMove) {
  const double a = Platform::monotonicNow();
  const Date w = Platform::wallNow();
  // Equal is allowed, because both readings may fall within one clock tick.
  EXPECT_GE(Platform::monotonicNow(), a);
  EXPECT_GT(w.secondsSinceReferenceDate, 800000000.0);  // after 2026
}

}  // namespace
