/*
 * Checks the JSON form of ages and periods in both directions. Values go out through encoded() and
 * come back through the matching decode function, and must compare equal. Bad input must end in a
 * DecodingError whose kind, type and path say where reading stopped. The last tests tie the
 * decoder's nesting limit to the deepest age that a typed query can produce.
 */
#include "diskscan/SearchAgeCoding.h"

#include "diskscan/SearchQueryParser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace DiskScanKit {
namespace {

using Platform::DecodingError;
using nlohmann::json;
using Kind = DecodingError::Kind;
using Path = std::vector<std::string>;

// Numbers such as month -5 or the ends of the 64-bit range must be kept as they are: coding does
// not check that a period makes sense on a calendar.
std::vector<SearchPeriod> everyPeriod() {
  std::vector<SearchPeriod> periods = {
      SearchPeriod::today(),     SearchPeriod::yesterday(),   SearchPeriod::thisWeek(),
      SearchPeriod::lastWeek(),  SearchPeriod::thisMonth(),   SearchPeriod::lastMonth(),
      SearchPeriod::thisYear(),  SearchPeriod::lastYear(),    SearchPeriod::month(11),
      SearchPeriod::month(2, 2026), SearchPeriod::month(-5, INT64_MIN), SearchPeriod::year(INT64_MAX),
  };
  for (const AgeUnit unit : allAgeUnits) periods.push_back(SearchPeriod::ago(-3, unit));
  return periods;
}

std::vector<SearchAge> everyAge() {
  std::vector<SearchAge> ages;
  for (const AgeUnit unit : allAgeUnits) {
    ages.push_back(SearchAge::olderThan(INT64_MIN, unit));
    ages.push_back(SearchAge::within(7, unit));
  }
  for (const SearchPeriod& p : everyPeriod()) {
    for (const auto make : {&SearchAge::during, &SearchAge::before, &SearchAge::since, &SearchAge::after,
                            &SearchAge::notAfter}) {
      ages.push_back(make(p));
    }
  }
  ages.push_back(SearchAge::between(SearchPeriod::month(11), SearchPeriod::month(2, 2026)));
  // Nests both on either side. The indexes rely on the order of the pushes above: ages[0] is an
  // olderThan, ages[3] a within, and back() is the between just added.
  ages.push_back(SearchAge::both(SearchAge::both(ages[0], ages[9]), SearchAge::both(ages[3], ages.back())));
  return ages;
}

// Hands back the error that the read threw, so a test can look at several of its fields. When
// nothing is thrown, the test is already marked as failed and the returned error is a filler;
// exceptions of other types pass through.
template <typename Read>
DecodingError failure(Read read) {
  try {
    read();
  } catch (const DecodingError& error) {
    return error;
  }
  ADD_FAILURE() << "read did not fail";
  return DecodingError(Kind::dataCorrupted, "", {}, "");
}

TEST(SearchAgeCoding, EveryValueReadsBackEqualThroughJsonText) {
  for (const SearchPeriod& period : everyPeriod()) {
    // Going through text matters for numbers: nlohmann reads a non-negative integer back as
    // unsigned, so the decoder has to take INT64_MAX in that form too.
    const std::string text = encoded(period).dump();
    EXPECT_EQ(decodeSearchPeriod(json::parse(text)), period) << text;
  }
  for (const SearchAge& age : everyAge()) {
    const std::string text = encoded(age).dump();
    EXPECT_EQ(decodeSearchAge(json::parse(text)), age) << text;
  }
  for (const AgeUnit unit : allAgeUnits) EXPECT_EQ(decodeAgeUnit(encoded(unit)), unit);
}

TEST(SearchAgeCoding, StoredFormsAsWritten) {
  struct Case {
    json written;
    const char* expected;
  } cases[] = {
      {encoded(SearchAge::olderThan(3, AgeUnit::weeks)), R"({"olderThan":{"_0":3,"_1":"weeks"}})"},
      {encoded(SearchAge::during(SearchPeriod::today())), R"({"during":{"_0":{"today":{}}}})"},
      {encoded(SearchAge::between(SearchPeriod::month(11), SearchPeriod::month(2, 2026))),
       R"({"between":{"_0":{"month":{"_0":11}},"_1":{"month":{"_0":2,"year":2026}}}})"},
      {encoded(SearchPeriod::ago(2, AgeUnit::days)), R"({"ago":{"_0":2,"_1":"days"}})"},
      {encoded(SearchPeriod::year(2023)), R"({"year":{"_0":2023}})"},
      {encoded(AgeUnit::months), R"("months")"},
  };
  // Both sides are JSON values, so key order does not matter. Payloads without a label are stored
  // by position as _0 and _1, and a month without a year leaves the year key out.
  for (const auto& c : cases) EXPECT_EQ(c.written, json::parse(c.expected)) << c.written.dump();
}

TEST(SearchAgeCoding, ExtraKeysAndNullYearsAreIgnored) {
  EXPECT_EQ(decodeSearchPeriod(json::parse(R"({"month":{"_0":4,"year":null}})")), SearchPeriod::month(4));
  EXPECT_EQ(decodeSearchAge(json::parse(R"({"since":{"_0":{"today":{}}},"later":1})")),
            SearchAge::since(SearchPeriod::today()));
  EXPECT_EQ(decodeSearchPeriod(json::parse(R"({"today":{"_0":5,"x":"y"}})")), SearchPeriod::today());
  // A float with a whole value is accepted as an integer; 1.5 is refused in the next test.
  EXPECT_EQ(decodeSearchPeriod(json::parse(R"({"year":{"_0":2023.0}})")), SearchPeriod::year(2023));
}

TEST(SearchAgeCoding, ReadingFailsWithTheDecodersErrors) {
  // Reading needs exactly one known key, so an empty object, an unknown key alone or two known
  // keys fail at the path of that object. _0 is read to its full depth before _1: in the nested
  // both row the innermost empty _0 is reported, and the empty _1 values are not reached.
  struct Case {
    const char* stored;
    Kind kind;
    // Empty for missing keys and corrupt values. 9223372036854775808 is one above INT64_MAX and
    // counts as corrupt, while the string "3" is a type mismatch.
    std::string type;
    // For a missing key the path ends in that key, though nothing is stored there.
    Path path;
  } ages[] = {
      {"{}", Kind::typeMismatch, "SearchAge", {}},
      {R"({"someday":{}})", Kind::typeMismatch, "SearchAge", {}},
      {R"({"olderThan":{"_0":1,"_1":"days"},"within":{"_0":1,"_1":"days"}})", Kind::typeMismatch, "SearchAge", {}},
      {R"({"during":{"_0":{"today":{},"yesterday":{}}}})", Kind::typeMismatch, "SearchPeriod", {"during", "_0"}},
      {R"({"both":{"_0":{"both":{"_0":{},"_1":{}}},"_1":{}}})", Kind::typeMismatch, "SearchAge", {"both", "_0", "both", "_0"}},
      {R"({"during":{"_0":{"thisWeek":3}}})", Kind::typeMismatch, "Dictionary<String, Any>", {"during", "_0", "thisWeek"}},
      {R"({"during":{"_0":{"thisWeek":"x"}}})", Kind::typeMismatch, "Dictionary<String, Any>", {"during", "_0", "thisWeek"}},
      {R"({"olderThan":{"_0":3,"_1":"Weeks"}})", Kind::dataCorrupted, "", {"olderThan", "_1"}},
      {R"({"olderThan":{"_0":3,"_1":7}})", Kind::typeMismatch, "String", {"olderThan", "_1"}},
      {R"({"olderThan":{"_1":"days"}})", Kind::keyNotFound, "", {"olderThan", "_0"}},
      {R"({"olderThan":{"_0":null,"_1":"days"}})", Kind::valueNotFound, "Int64", {"olderThan", "_0"}},
      {R"({"olderThan":{"_0":"3","_1":"days"}})", Kind::typeMismatch, "Int64", {"olderThan", "_0"}},
      {R"({"olderThan":{"_0":9223372036854775808,"_1":"days"}})", Kind::dataCorrupted, "", {"olderThan", "_0"}},
      {R"({"olderThan":{"_0":1.5,"_1":"days"}})", Kind::dataCorrupted, "", {"olderThan", "_0"}},
      {R"({"between":{"_0":{"today":{}}}})", Kind::keyNotFound, "", {"between", "_1"}},
      {R"({"during":{"_0":{"month":{"_0":1,"year":"2020"}}}})", Kind::typeMismatch, "Int64", {"during", "_0", "month", "year"}},
      {"[]", Kind::typeMismatch, "Dictionary<String, Any>", {}},
  };
  for (const auto& c : ages) {
    const DecodingError error = failure([&] { decodeSearchAge(json::parse(c.stored)); });
    EXPECT_EQ(error.kind, c.kind) << c.stored;
    EXPECT_EQ(error.type, c.type) << c.stored;
    EXPECT_EQ(error.codingPath, c.path) << c.stored;
  }
  const DecodingError twoDays = failure([] { decodeSearchPeriod(json::parse(R"({"today":{},"yesterday":{}})"), {"age"}); });
  EXPECT_EQ(twoDays.type, "SearchPeriod");
  EXPECT_EQ(twoDays.codingPath, Path{"age"});
  EXPECT_EQ(twoDays.description, "Invalid number of keys found, expected one.");
  EXPECT_EQ(failure([] { decodeAgeUnit(json("Days")); }).kind, Kind::dataCorrupted);
}

TEST(SearchAgeCoding, NestingIsBoundedSoHostileInputCannotExhaustTheStack) {
  const auto nested = [](int depth) {
    std::string text;
    // Depth counts the innermost age too: depth 3 is two both objects around one within, nested on
    // the _0 side.
    for (int i = 1; i < depth; ++i) text += R"({"both":{"_0":)";
    text += R"({"within":{"_0":1,"_1":"days"}})";
    for (int i = 1; i < depth; ++i) text += R"(,"_1":{"during":{"_0":{"today":{}}}}}})";
    return json::parse(text);
  };
  const SearchAge deepest = decodeSearchAge(nested(maximumStoredAgeNesting));
  EXPECT_EQ(decodeSearchAge(encoded(deepest)), deepest);
  EXPECT_EQ(failure([&] { decodeSearchAge(nested(maximumStoredAgeNesting + 1)); }).kind, Kind::dataCorrupted);
  EXPECT_EQ(failure([&] { decodeSearchAge(nested(100000)); }).kind, Kind::dataCorrupted);
}

TEST(SearchAgeCoding, TheDeepestAgeThatAQueryCanMakeReadsBack) {
  // "today" is the shortest age phrase; each one met with the ages before it adds a level,
  // and 85 of them with their spaces fill the 512 characters of a query that are read.
  std::string text;
  while (text.size() < 600) text += "today ";
  const ParsedSearch parsed = SearchQueryParser(Platform::Date(7.6e8), Platform::Calendar()).parse(text);
  ASSERT_TRUE(parsed.age);
  int levels = 1;
  // New ages join on the second side, so following firstAge() reaches the bottom. 85 times 6
  // characters is 510, and the two left of the 512 are not a full phrase, which gives 84 both
  // levels above one today.
  for (const SearchAge* age = &*parsed.age; age->kind() == SearchAge::Case::both; age = &age->firstAge()) ++levels;
  EXPECT_EQ(levels, 85);
  // This depth must stay within maximumStoredAgeNesting; a longer query or a lower nesting limit
  // could leave ages that can be written but not read.
  EXPECT_EQ(decodeSearchAge(json::parse(encoded(*parsed.age).dump())), *parsed.age);
}

}  // namespace
}  // namespace DiskScanKit
