/*
 * Checks that property list values survive encode followed by decode in the binary and the XML
 * form, and that decode refuses damaged, cyclic or explosively shared input. The tests either
 * compare a decoded Value with what was encoded, or patch or build the bytes by hand and expect a
 * refusal. encode without a format gives the binary form, which the tests that patch single bytes
 * rely on. Peak memory is measured around the largest expansions, since a refusal must come before
 * the memory is used.
 */
#include "platform/PropertyList.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "testsupport/Plists.h"

namespace {
using namespace Platform::PropertyList;
using Platform::Date;

// The integers cross storage widths: 200 is past a signed byte, 70000 past 16 bits, and the two
// limits need all 64. The emoji lies outside the 16-bit range, so the binary form's UTF-16 needs a
// surrogate pair for it. The data is given its length of 3, as its leading zero byte would
// otherwise end it at once.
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
  // All 70,000 dates differ, so they cannot be folded into fewer objects, and numbering them
  // exceeds the 65,535 that a two-byte reference reaches. Steps of a half from -1000.25 are exact
  // in a double, so element 1 is exactly -999.75.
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
  // Starting at 8 leaves the magic whole, so each damaged copy is still taken for a binary list;
  // XOR with 0xFF guarantees that the byte changes.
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
  // Object i is a two-element array (0xA2) whose one-byte references both name object i + 1. Each
  // takes 3 bytes, so they start at 8, 11 and so on up to 125.
  std::string body = "bplist00";
  std::vector<uint64_t> offsets;
  for (int i = 0; i < levels; ++i) {
    offsets.push_back(body.size());
    body += '\xA2';
    body += static_cast<char>(i + 1);
    body += static_cast<char>(i + 1);
  }
  offsets.push_back(body.size());
  // Object 40, the false that ends the chain, lies at 8 + 40 * 3 = 128, so one byte per offset is
  // enough for the table.
  body += '\x08';
  const uint64_t table = body.size();
  for (uint64_t o : offsets) body += static_cast<char>(o);
  // The 32-byte trailer: six zero bytes, the widths of an offset and of a reference, then three
  // big-endian 64-bit numbers for the object count (41), the root object and the start of the
  // offset table (129).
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

// Linux gives ru_maxrss in KiB. It is the peak of the whole process and does not fall when memory
// is freed, so a difference shows how far the peak rose.
long maxResidentKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(PropertyList, SmallListsThatShareBigObjectsAreRefusedBeforeTheyGrow) {
  // About 12 KB that name 2,000 x 2,000 copies of 4,000 bytes of data or text: 16 GB.
  const std::string bytes4000(4000, 'a');
  for (char kind : {'\x40', '\x50'}) {
    // Low bits 0xF mean that the length follows as an integer object: 0x11 announces two bytes,
    // and 0x0FA0 is 4000. The high bits make the leaf data (0x40) or ASCII text (0x50).
    std::string leaf{static_cast<char>(kind | 0x0F), '\x11', '\x0F', '\xA0'};
    leaf += bytes4000;
    const std::string bomb = Testing::binaryPlistOfObjects(
        {Testing::sharedReferences(0xA0, 2000, 1), Testing::sharedReferences(0xA0, 2000, 2), leaf});
    ASSERT_LT(bomb.size(), 17'100u);
    const long before = maxResidentKiB();
    EXPECT_FALSE(decode(bomb));
    EXPECT_LT(maxResidentKiB() - before, 64 * 1024) << "the decode stayed within a few MiB";
  }
  EXPECT_FALSE(decode(Testing::expansionBombCall("helperVersionWithReply:")));
  const auto small = decode(Testing::expansionBombCall("helperVersionWithReply:", 3));
  ASSERT_TRUE(small) << "the bomb's shape is well formed";
  EXPECT_EQ(small->find("arguments")->as<Array>()->at(0).as<Array>()->size(), 3u);
  // The same shape without the sharing that multiplies it decodes.
  std::string leaf{'\x4F', '\x11', '\x0F', '\xA0'};
  leaf += bytes4000;
  const auto plain = decode(Testing::binaryPlistOfObjects({Testing::sharedReferences(0xA0, 20, 1), leaf}));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->as<Array>()->size(), 20u);
  // Dictionaries charge their slots too: 8,000 entries sharing one key and one value.
  std::string dictionary{'\xDF', '\x11', '\x1F', '\x40'};
  // 0x1F40 is 8,000. A dictionary lists all its key references before its value references, here
  // two bytes each: every key is object 1, the text k, and every value object 2, true.
  for (int i = 0; i < 8000; ++i) dictionary += {'\x00', '\x01'};
  for (int i = 0; i < 8000; ++i) dictionary += {'\x00', '\x02'};
  EXPECT_TRUE(decode(Testing::binaryPlistOfObjects({dictionary, "\x51k", "\x09"}))) << "duplicate keys collapse; slots are cheap";
}

TEST(PropertyList, XmlTextsMustBeUtf8AndXmlDatesMustFitTheirForm) {
  EXPECT_FALSE(decode("<?xml version=\"1.0\"?><plist><string>/Users/x/\xff\xfe</string></plist>"));
  // C0 80 is an overlong spelling of NUL, which strict UTF-8 forbids; keys are held to the same
  // rule as strings.
  EXPECT_FALSE(decode("<?xml version=\"1.0\"?><plist><dict><key>k\xc0\x80</key><true/></dict></plist>"));
  EXPECT_TRUE(decode("<?xml version=\"1.0\"?><plist><string>caf\xc3\xa9</string></plist>"));

  // The form holds the whole seconds of years 1 to 9999; the binary form any double.
  constexpr double first = -63'113'904'000, last = 252'423'993'599;  // 0001-01-01, 9999-12-31T23:59:59
  // NaN needs its own case: it compares false with both bounds, so a test for being below or above
  // them would let it through.
  for (double seconds : {first - 1, last + 1, 1e300, -1e300, std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::quiet_NaN()})
    EXPECT_FALSE(encode(Value(Array{Value(Date(seconds))}), Format::xml)) << seconds;
  EXPECT_TRUE(encode(Value(Date(4.0e12)), Format::binary)) << "the binary form holds any double";

  // Both ends, and the ends of the 32 bits the library's own date calls hold, come back
  // to the second, written with four-digit years as other readers expect.
  const auto xmlOf = [](double seconds) { return encode(Value(Date(seconds)), Format::xml).value_or(""); };
  EXPECT_NE(xmlOf(first).find("<date>0001-01-01T00:00:00Z</date>"), std::string::npos) << xmlOf(first);
  EXPECT_NE(xmlOf(last + 0.75).find("<date>9999-12-31T23:59:59Z</date>"), std::string::npos) << xmlOf(last);
  for (double seconds : {first, first + 0.5, -2147483649.0, -2147483648.0, 2147483647.0, 2147483648.0, 4.0e9, last,
                         last + 0.999}) {
    const auto back = decode(xmlOf(seconds));
    ASSERT_TRUE(back && back->as<Date>()) << seconds;
    // Floor differs from truncation before the reference date: first + 0.5 must come back as
    // first, while cutting toward zero would give first + 1.
    EXPECT_EQ(back->as<Date>()->secondsSinceReferenceDate, std::floor(seconds)) << seconds;
  }

  // Files written elsewhere: a date far off ("distant past", a job for 2100) is read, and
  // so is everything around it.
  const auto read = decode(
      "<?xml version=\"1.0\"?><plist><dict><key>CFBundleIdentifier</key><string>com.example.tool</string>"
      "<key>past</key><date>0001-01-01T00:00:00Z</date><key>later</key><date>2100-01-01T00:00:00Z</date>"
      "<key>end</key><date>9999-12-31T23:59:59Z</date></dict></plist>");
  ASSERT_TRUE(read) << "one date far off makes the whole file unreadable";
  EXPECT_EQ(*read->find("CFBundleIdentifier")->as<std::string>(), "com.example.tool");
  EXPECT_EQ(read->find("past")->as<Date>()->secondsSinceReferenceDate, first);
  EXPECT_EQ(read->find("later")->as<Date>()->secondsSinceReferenceDate, 3'124'137'600.0);
  EXPECT_EQ(read->find("end")->as<Date>()->secondsSinceReferenceDate, last);
}

TEST(PropertyList, XmlDatesOfEveryYearComeBackToTheSecond) {
  // The first second of each year and the last of each February, 1 to 9999: century
  // and leap-year rules agree between the writer and libplist's reader.
  Array dates;
  for (int year = 1; year <= 9999; ++year) {
    char text[32];
    std::snprintf(text, sizeof text, "%04d-01-01T00:00:00Z", year);
    const Date january = Date::fromISO8601(text).value();
    std::snprintf(text, sizeof text, "%04d-03-01T00:00:00Z", year);
    dates.push_back(Value(january));
    // One second before 1 March is the last of February whatever its length: the 29th in 2000, the
    // 28th in 1900.
    dates.push_back(Value(Date::fromISO8601(text).value() - 1));
  }
  const auto xml = encode(Value(dates), Format::xml);
  ASSERT_TRUE(xml);
  const auto back = decode(*xml);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == Value(dates));
}

TEST(PropertyList, RefusesTextsThatCannotBeStored) {
  // encode refuses a NUL itself, so the byte is planted afterwards; the length stays 3 and only
  // the content is wrong.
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
  // Asking for another type than the one held answers null, without conversion.
  EXPECT_EQ(v.find("text")->as<std::int64_t>(), nullptr);
}

}  // namespace
