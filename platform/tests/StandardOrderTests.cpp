#include "platform/StandardOrder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

TEST(StandardOrder, OrdersNamesAsPeopleReadThem) {
  Platform::StandardOrder order;
  // Each name orders strictly before the next, by compare and by key alike.
  const std::vector<std::string> names = {"a", "A", "\xC3\xA1", "b", "file2", "File9", "file10", "Z"};
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    EXPECT_LT(order.compare(names[i], names[i + 1]), 0) << names[i] << " / " << names[i + 1];
    EXPECT_LT(order.key(names[i]), order.key(names[i + 1])) << names[i] << " / " << names[i + 1];
  }
  EXPECT_EQ(order.compare("Caf\xC3\xA9", "Cafe\xCC\x81"), 0);  // canonically equal
  EXPECT_EQ(order.key("Caf\xC3\xA9"), order.key("Cafe\xCC\x81"));
  EXPECT_LT(order.compare("x\xFF", "y"), 0);  // ill-formed bytes still order
}

TEST(StandardOrder, LongNamesGetWholeKeys) {
  Platform::StandardOrder order;
  const std::string stem(600, 'k');
  EXPECT_LT(order.key(stem + "a"), order.key(stem + "b"));
}

}  // namespace
