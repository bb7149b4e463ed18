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
      {"byte", Value(200)},
      {"word", Value(70000)},
      {"zero", Value(0)},
      {"real", Value(2.5)},
      {"flag", Value(true)},
      {"off", Value(false)},
      {"text", Value(std::string("caf\xc3\xa9 /Users/x \xf0\x9f\x98\x80"))},
      {"ascii", Value("/Library/LaunchDaemons/com.example.plist")},
      {"data", Value(Data{std::string("\0\1\2", 3)})},
      {"date", Value(Date(-1234.0))},
      {"recent", Value(Date(819030000.0))},
      {"list", Value(Array{Value(1), Value("two"), Value(Dictionary{}), Value(Array{})})},
  });
}

TEST(PropertyList, RoundTripsBothFormats) {
  for (Format format : {Format::binary, Format::xml}) {
    SCOPED_TRACE(format == Format::binary ? "binary" : "xml");
    const auto bytes = encode(sample(), format);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->substr(0, 8) == "bplist00", format == Format::binary);
    const auto back = decode(*bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back->find("negative")->as<std::int64_t>(), -5);
    EXPECT_EQ(*back->find("min")->as<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(back->find("date")->as<Date>()->secondsSinceReferenceDate, -1234.0);
    EXPECT_TRUE(*back == sample());
  }
}

TEST(PropertyList, BinaryDatesKeepFractionsAndLargeListsUseWideReferences) {
  Array many;
  for (int i = 0; i < 70000; ++i) many.push_back(Value(Date(i * 0.5 - 1000.25)));
  const Value v(Dictionary{{"dates", Value(std::move(many))}, {"long text", Value(std::string(100000, 'x'))}});
  const auto bytes = encode(v);
  ASSERT_TRUE(bytes);
  const auto back = decode(*bytes);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == v);
  EXPECT_EQ((*back->find("dates")->as<Array>())[1].as<Date>()->secondsSinceReferenceDate, -999.75);
}

TEST(PropertyList, RefusesWhatIsNoPropertyListOrIsDamaged) {
  EXPECT_FALSE(decode(""));
  EXPECT_FALSE(decode("not a plist"));
  EXPECT_FALSE(decode("bplist00garbage"));
  const std::string good = *encode(sample());
  EXPECT_FALSE(decode(good.substr(0, good.size() / 2)));
  for (size_t i = 8; i < good.size(); ++i) {  // every single-byte damage is refused or decodes; none crashes
    std::string bad = good;
    bad[i] = static_cast<char>(bad[i] ^ 0xFF);
    (void)decode(bad);
  }
  // An array that contains itself.
  std::string cycle = *encode(Value(Array{Value(Array{})}));
  // objects: 0 = outer array (0xA1, ref 1), 1 = inner (0xA0): point the outer's ref at itself.
  const size_t refAt = cycle.find('\xA1') + 1;
  cycle[refAt] = 0;
  EXPECT_FALSE(decode(cycle));
}

TEST(PropertyList, RefusesSharedObjectsThatExpandBeyondReason) {
  // Each array holds the next one twice: 40 levels would expand to 2^40 objects.
  const int levels = 40;
  std::string body = "bplist00";
  std::vector<uint64_t> offsets;
  for (int i = 0; i < levels; ++i) {
    offsets.push_back(body.size());
    body += '\xA2';
    body += static_cast<char>(i + 1);
    body += static_cast<char>(i + 1);
  }
  offsets.push_back(body.size());
  body += '\x08';
  const uint64_t table = body.size();
  for (uint64_t o : offsets) body += static_cast<char>(o);
  body += std::string(6, '\0');
  body += '\x01';
  body += '\x01';
  auto be = [&](uint64_t v) {
    for (int i = 7; i >= 0; --i) body += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  be(offsets.size());
  be(0);
  be(table);
  EXPECT_FALSE(decode(body));
}

TEST(PropertyList, RefusesTextsThatCannotBeStored) {
  std::string bytes = *encode(Value("aXb"));
  bytes[bytes.find("aXb") + 1] = '\0';
  EXPECT_FALSE(decode(bytes));
  EXPECT_FALSE(decode("<?xml version=\"1.0\"?><plist><string>a\0b</string></plist>"));
  for (Format f : {Format::binary, Format::xml}) {
    EXPECT_FALSE(encode(Value(std::string("a\0b", 3)), f));
    EXPECT_FALSE(encode(Value(std::string("/Users/x/\xff\xfe")), f));
    EXPECT_FALSE(encode(Value(Dictionary{{std::string("k\xc0\x80"), Value(1)}}), f));
  }
}

TEST(PropertyList, FindLooksOnlyIntoDictionaries) {
  const Value v = sample();
  EXPECT_EQ(v.find("absent"), nullptr);
  EXPECT_EQ(v.find("list")->find("x"), nullptr);
  EXPECT_EQ(v.find("text")->as<std::int64_t>(), nullptr);
}

}  // namespace
