/*
 * Checks DateBounds as a half-open span of time whose ends may each be missing: which moments it
 * contains, when it is empty, and how two spans intersect.
 */
#include "diskscan/DateBounds.h"

#include <gtest/gtest.h>

namespace DiskScanKit {
namespace {

using Platform::Date;

TEST(DateBounds, LowerEndInclusiveUpperEndExclusiveMissingEndsOpen) {
  const DateBounds span{Date(10), Date(20)};
  struct Case {
    double at;
    bool inside;
  } cases[] = {{9.999, false}, {10, true}, {19.999, true}, {20, false}};
  for (const auto& c : cases) EXPECT_EQ(span.contains(Date(c.at)), c.inside) << c.at;
  // With no ends at all, even a moment far before the reference date is inside.
  EXPECT_TRUE(DateBounds{}.contains(Date(-1e12)));
  EXPECT_TRUE((DateBounds{Date(10), std::nullopt}.contains(Date(1e12))));
  EXPECT_FALSE((DateBounds{std::nullopt, Date(10)}.contains(Date(10))));
}

// Equal ends are empty because the upper one is excluded; a single end can never make a span
// empty.
TEST(DateBounds, EmptyOnlyWhenBothEndsMeetOrCross) {
  EXPECT_TRUE((DateBounds{Date(5), Date(5)}.isEmpty()));
  EXPECT_TRUE((DateBounds{Date(6), Date(5)}.isEmpty()));
  EXPECT_FALSE((DateBounds{Date(4), Date(5)}.isEmpty()));
  EXPECT_FALSE((DateBounds{Date(6), std::nullopt}.isEmpty()));
  EXPECT_FALSE(DateBounds{}.isEmpty());
}

// The later start and the earlier end win, and a missing end yields to a present one, in either
// order.
TEST(DateBounds, MeetingKeepsTheNarrowerEndOfEachSide) {
  const DateBounds a{Date(10), std::nullopt};
  const DateBounds b{Date(5), Date(30)};
  EXPECT_EQ(a.meeting(b), (DateBounds{Date(10), Date(30)}));
  EXPECT_EQ(b.meeting(a), (DateBounds{Date(10), Date(30)}));
  EXPECT_EQ(DateBounds{}.meeting(DateBounds{}), DateBounds{});
  // Starting at 40 but ending at 30, the spans do not overlap, and the result's crossed ends read
  // as empty.
  EXPECT_TRUE((DateBounds{Date(40), std::nullopt}.meeting(b).isEmpty()));
}

}  // namespace
}  // namespace DiskScanKit
