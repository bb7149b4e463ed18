#include "platform/PropertyList.h"

#include <gtest/gtest.h>

#include <limits>

namespace {
using namespace Platform::PropertyList;
using Platform::Date;

Value sample() {
  return Value(Dictionary{
      {"negative", Value(std::int64_t{-5})},
      {"min", Value(std::numeric_limits<std::int64_t>::min())},
      {"max", Value(std::numeric_limits<std::int64_t>::max())},
      {"zero", Value(0)},
      {"real", Value(2.5)},
      {"flag", Value(true)},
      {"text", Value(std::string("caf\xc3\xa9 /Users/x"))},
      {"data", Value(Data{std::string("\0\1\2", 3)})},
      {"date", Value(Date(-1234.25))},
      {"recent", Value(Date(819030000.5))},
      {"list", Value(Array{Value(1), Value("two"), Value(Dictionary{})})},
  });
}

TEST(PropertyList, RoundTripsBothFormatsWithSignedIntegersAndDates) {
  for (Format format : {Format::binary, Format::xml}) {
    SCOPED_TRACE(format == Format::binary ? "binary" : "xml");
    const std::string bytes = encode(sample(), format);
    if (format == Format::binary) {
      EXPECT_EQ(bytes.substr(0, 8), "bplist00");
    }
    const auto back = decode(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back->find("negative")->as<std::int64_t>(), -5);
    EXPECT_EQ(*back->find("min")->as<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(*back->find("max")->as<std::int64_t>(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(back->find("date")->as<Date>()->secondsSinceReferenceDate, -1234.25);
    EXPECT_EQ(back->find("recent")->as<Date>()->secondsSinceReferenceDate, 819030000.5);
    EXPECT_EQ(*back, sample());
  }
}

TEST(PropertyList, RefusesWhatIsNoPropertyList) {
  EXPECT_FALSE(decode(""));
  EXPECT_FALSE(decode("not a plist"));
  EXPECT_FALSE(decode("bplist00garbage"));
  const std::string good = encode(sample());
  EXPECT_FALSE(decode(good.substr(0, good.size() / 2)));
}

TEST(PropertyList, RefusesTextsWithNulBytes) {
  // A binary list whose one text ("a\0b", ASCII string marker 0x53) holds a NUL.
  std::string bytes = encode(Value("aXb"));
  const size_t at = bytes.find("aXb");
  ASSERT_NE(at, std::string::npos);
  bytes[at + 1] = '\0';
  EXPECT_FALSE(decode(bytes));
}

TEST(PropertyList, FindLooksOnlyIntoDictionaries) {
  const Value v = sample();
  EXPECT_EQ(v.find("absent"), nullptr);
  EXPECT_EQ(v.find("list")->find("x"), nullptr);
  EXPECT_EQ(v.find("text")->as<std::int64_t>(), nullptr);
}

}  // namespace
