/*
 * Checks the short text made from byte counts, its padding to a width, and that its decimal point
 * does not follow the process locale.
 */
#include "diskscan/ByteFormat.h"

#include <gtest/gtest.h>

#include <clocale>
#include <limits>

namespace {
using namespace DiskScanKit;

TEST(ByteFormat, Strings) {
  // Units step by 1000, and rounding can change the decimals or the unit: 99950 is 99.95 KB and
  // shows as 100, while 999500 would round to 1000 KB and becomes 1.0 MB. PB is the last unit, so
  // its number may pass 999.
  const std::pair<std::int64_t, const char*> rows[] = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {2, "2 bytes"},
      {999, "999 bytes"},
      {-5, "-5 bytes"},
      {-1, "-1 bytes"},
      {1000, "1.0 KB"},
      {1049, "1.0 KB"},
      {1250, "1.3 KB"},
      {99949, "99.9 KB"},
      {99950, "100 KB"},
      {999499, "999 KB"},
      {999500, "1.0 MB"},
      {999999, "1.0 MB"},
      {1500000000, "1.5 GB"},
      {123456789012, "123 GB"},
      {999950000000000000, "1000 PB"},
      {std::numeric_limits<std::int64_t>::max(), "9223 PB"},
  };
  for (const auto& [n, text] : rows) EXPECT_EQ(ByteFormat::string(n), text) << n;
}

TEST(ByteFormat, Padded) {
  EXPECT_EQ(ByteFormat::padded(1000, 8), "  1.0 KB");
  // A width smaller than the text does not cut it.
  EXPECT_EQ(ByteFormat::padded(1000, 3), "1.0 KB");
  EXPECT_EQ(ByteFormat::padded(1, 0), "1 byte");
}

TEST(ByteFormat, IgnoresTheProcessLocale) {
  // A locale with a decimal comma, where the system has one; C otherwise (still a check).
  const char* previous = std::setlocale(LC_ALL, nullptr);
  // Copied at once, because a later setlocale call may overwrite the string behind the pointer.
  const std::string saved = previous ? previous : "C";
  for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "C.UTF-8"})
    if (std::setlocale(LC_ALL, name)) break;
  EXPECT_EQ(ByteFormat::string(1250), "1.3 KB");
  std::setlocale(LC_ALL, saved.c_str());
}

}  // namespace
