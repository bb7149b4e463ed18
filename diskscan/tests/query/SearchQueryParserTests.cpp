/*
 * Parses search queries and compares the result with everything expected of it: name words, kind,
 * size bounds, age, sort, source and place. The table tests pass Case rows to `check`, which
 * parses each query with a parser pinned to one fixed day, so relative dates do not depend on when
 * the tests run. Words that cannot serve as a condition come back as name words, and many rows
 * exist to show that fallback. The remaining tests look at number conversion, labelled parts with
 * their text ranges, the cut made in long queries, and parsing on several threads.
 */
#include <gtest/gtest.h>

#include <thread>

#include "SearchTestDates.h"
#include "diskscan/SearchQueryParser.h"

namespace DiskScanKit {
namespace {

using SearchTesting::saturday;
using Role = ParsedPart::Role;
using Sort = FileQuery::Sort;
using Period = SearchPeriod;

// Each call builds a new parser around the same day and calendar; only the locale, which decides
// the decimal mark, can differ.
SearchQueryParser parser(SearchLocale locale = {}) {
  return SearchQueryParser(saturday, SearchTesting::calendar(), std::move(locale));
}

// What one query must read as; every field left out must be absent.
struct Case {
  std::string query;
  std::vector<std::string> names = {};
  std::optional<SearchKind> kind = std::nullopt;
  std::optional<std::int64_t> minimum = std::nullopt;
  std::optional<std::int64_t> maximum = std::nullopt;
  std::optional<SearchAge> age = std::nullopt;
  std::optional<Sort> sort = std::nullopt;
  std::optional<std::string> source = std::nullopt;
  // Compared with the source inside `placeInName`. Its text range is not part of a row and is
  // checked in LabelledParts.
  std::optional<std::string> place = std::nullopt;
};

// The default parser is a temporary that lives until the full call expression ends, so the
// reference stays valid through the whole loop.
void check(const std::vector<Case>& cases, const SearchQueryParser& reader = parser()) {
  for (const auto& c : cases) {
    const ParsedSearch found = reader.parse(c.query);
    SCOPED_TRACE(c.query);
    EXPECT_EQ(found.nameWords, c.names);
    EXPECT_EQ(found.kind, c.kind);
    EXPECT_EQ(found.minimumBytes, c.minimum);
    EXPECT_EQ(found.maximumBytes, c.maximum);
    // Compared through `==` inside EXPECT_TRUE, so a mismatch prints no values; the trace above
    // names the query that failed.
    EXPECT_TRUE(found.age == c.age);
    EXPECT_EQ(found.sort, c.sort);
    EXPECT_EQ(found.source, c.source);
    EXPECT_EQ(found.placeInName ? std::optional(found.placeInName->source) : std::nullopt, c.place);
  }
}

// Decimal, as the parser reads gb. The binary units are separate: 10 KB is 10,000 bytes and 10 kib
// is 10,240.
constexpr std::int64_t GB = 1'000'000'000;

TEST(QueryParser, Sizes) {
  // The first usable bound wins. A later one that repeats it or leaves an empty range, as in
  // "under 1 gb over 5 gb", goes to the name words whole, and so does a "between" with its ends
  // reversed. A size needs a comparison, so a bare "5 gb" is a name. Amounts that round to 0 bytes
  // (0.4 b) or pass the 64-bit limit (10000000000 gb is 1e19) are not sizes either.
  check({
      {.query = "over 1 gb under 5 gb", .minimum = GB, .maximum = 5 * GB},
      {.query = "under 1 gb over 5 gb", .names = {"over", "5", "gb"}, .maximum = GB},
      {.query = "over 1 gb over 2 gb", .names = {"over", "2", "gb"}, .minimum = GB},
      {.query = "1.5 gb or more", .minimum = 1'500'000'000},
      {.query = "5gb+", .minimum = 5 * GB},
      {.query = ">=2g", .minimum = 2 * GB},
      {.query = "<3 mb", .maximum = 3'000'000},
      {.query = "between 1 and 2 gb", .minimum = GB, .maximum = 2 * GB},
      {.query = "between 2 gb and 1 gb", .names = {"between", "2", "gb", "1", "gb"}},
      {.query = "5 gb", .names = {"5", "gb"}},
      {.query = "0.4 b or more", .names = {"0.4", "b", "more"}},
      {.query = "bigger than 5 gb", .minimum = 5 * GB},
      {.query = "bigger 5 gb", .minimum = 5 * GB},
      {.query = "at least 10 KB", .minimum = 10'000},
      {.query = "at least 10 kib", .minimum = 10'240},
      {.query = "size under 2mb in size", .maximum = 2'000'000},
      {.query = "over 10000000000 gb", .names = {"over", "10000000000", "gb"}},
      {.query = "1,234.5 kb and up", .minimum = 1'234'500},
      {.query = "10k+ notes", .names = {"notes"}, .minimum = 10'000},
  });
  // With a decimal comma the point groups thousands, so "1.500 mb" is 1500 mb, or 1.5 billion
  // bytes.
  check({
            {.query = "1,5 gb or more", .minimum = 1'500'000'000},
            {.query = "1.500 mb or more", .minimum = 1'500'000'000},
        },
        parser(SearchLocale{","}));
}

TEST(QueryParser, Numbers) {
  // The char is the locale's decimal mark. The other mark separates groups of three digits, but a
  // single one that cannot be grouping is read as a decimal mark: "12,34" gives 12.34 even where
  // the mark is a point. Text that fits neither reading, such as "1,23,4", has no value.
  const std::vector<std::tuple<std::string, char, std::optional<double>>> cases = {
      {".5", '.', 0.5},       {"1,234.5", '.', 1234.5}, {"1,5", '.', 1.5},        {"1.5", ',', 1.5},
      {"1.234,5", ',', 1234.5}, {"1,23,4", '.', std::nullopt}, {"1.2.3", '.', std::nullopt},
      {"1.", '.', std::nullopt}, {"1.5,0", '.', std::nullopt}, {"12,34", '.', 12.34}, {"", '.', std::nullopt},
  };
  for (const auto& [text, decimal, value] : cases) {
    EXPECT_EQ(SearchQueryParser::number(text, decimal), value) << text;
  }
  // 0.0001 × 1000 is 0.1, which rounds to 0 bytes, and a size of 0 is refused. Below, 2.5 rounds
  // up to 3, and 10 × 1e18 exceeds the largest 64-bit value, about 9.22e18.
  EXPECT_EQ(SearchQueryParser::bytes(0.0001, 1000), std::nullopt);
  EXPECT_EQ(SearchQueryParser::bytes(2.5, 1), 3);
  EXPECT_EQ(SearchQueryParser::bytes(10, 1e18), std::nullopt);
  // Counts are whole numbers from 1 to 100000, as digits or words. A run of digits too long for an
  // integer must give no value rather than wrap around.
  EXPECT_EQ(SearchQueryParser::count("twelve"), 12);
  EXPECT_EQ(SearchQueryParser::count("100000"), 100000);
  EXPECT_EQ(SearchQueryParser::count("100001"), std::nullopt);
  EXPECT_EQ(SearchQueryParser::count("99999999999999999999999"), std::nullopt);
  EXPECT_EQ(SearchQueryParser::count("0"), std::nullopt);
}

TEST(QueryParser, Ages) {
  // Without a year the period names just the month, as in "in march"; "march 2024" fixes the year
  // too.
  const auto months = [](std::int64_t m, std::optional<std::int64_t> y = std::nullopt) { return Period::month(m, y); };
  // "past week" is a span counted back from now, while "last week" is a calendar period. A bare
  // month is a name until a preposition, a verb or a year makes it a date. Negation turns a
  // condition round: "not modified in 2023" means before 2023, and "haven't been changed in the
  // last 6 months" means older than 6 months. Years given backwards are put in order, but
  // "november and february" stays as typed. Two relative limits combine through `both`, whereas a
  // second calendar period falls back to the name.
  check({
      {.query = "last 3 weeks", .age = SearchAge::within(3, AgeUnit::weeks)},
      {.query = "3 weeks ago", .age = SearchAge::during(Period::ago(3, AgeUnit::weeks))},
      {.query = "older than 2 years", .age = SearchAge::olderThan(2, AgeUnit::years)},
      {.query = "newer than march", .age = SearchAge::after(months(3))},
      {.query = "march", .names = {"march"}},
      {.query = "in march", .age = SearchAge::during(months(3))},
      {.query = "modified march", .age = SearchAge::during(months(3))},
      {.query = "march 2024", .age = SearchAge::during(months(3, 2024))},
      {.query = "march 2026", .names = {"march", "2026"}},
      {.query = "from 2019 to 2017", .age = SearchAge::between(Period::year(2017), Period::year(2019))},
      {.query = "this year last year", .names = {"last", "year"}, .age = SearchAge::during(Period::thisYear())},
      {.query = "over 2 years old", .age = SearchAge::olderThan(2, AgeUnit::years)},
      {.query = "3 weeks old", .age = SearchAge::olderThan(3, AgeUnit::weeks)},
      {.query = "3d", .names = {"3d"}},
      {.query = "within 3d", .age = SearchAge::within(3, AgeUnit::days)},
      {.query = "in the last 3 days", .age = SearchAge::within(3, AgeUnit::days)},
      {.query = "past week", .age = SearchAge::within(1, AgeUnit::weeks)},
      {.query = "the last month", .age = SearchAge::within(1, AgeUnit::months)},
      {.query = "last week", .age = SearchAge::during(Period::lastWeek())},
      {.query = "not modified in over 3 months", .age = SearchAge::olderThan(3, AgeUnit::months)},
      {.query = "not touched for 2 years", .age = SearchAge::olderThan(2, AgeUnit::years)},
      {.query = "haven't been changed in the last 6 months", .age = SearchAge::olderThan(6, AgeUnit::months)},
      {.query = "not modified in 2023", .age = SearchAge::before(Period::year(2023))},
      {.query = "has not been changed since january", .age = SearchAge::notAfter(months(1))},
      {.query = "unchanged", .names = {"unchanged"}},
      {.query = "before 2024", .age = SearchAge::before(Period::year(2024))},
      {.query = "until last month", .age = SearchAge::notAfter(Period::lastMonth())},
      {.query = "between november and february", .age = SearchAge::between(months(11), months(2))},
      {.query = "march to may 2024", .age = SearchAge::between(months(3), months(5, 2024))},
      {.query = "last modified yesterday", .age = SearchAge::during(Period::yesterday())},
      {.query = "edited within 2 wks", .age = SearchAge::within(2, AgeUnit::weeks)},
      {.query = "within 30 days older than 7 days",
       .age = SearchAge::both(SearchAge::within(30, AgeUnit::days), SearchAge::olderThan(7, AgeUnit::days))},
  });
}

TEST(QueryParser, SourcesKindsAndSorts) {
  // A source alias gives the service's usual name, and a link is reduced to its host. A file name
  // stays a name even after "from", and its "#page=2" is dropped. The general word "files" gives
  // way to a narrower kind, as in "pdf files", but two different kinds cannot both hold, so "pdfs
  // videos" becomes a name. "first" belongs to the sort only when it follows a sort word.
  check({
      {.query = "files from gmail", .kind = SearchKind::files, .source = "Gmail"},
      {.query = "from hotmail", .source = "Outlook"},
      {.query = "from twitter", .source = "X"},
      {.query = "downloaded via google drive", .source = "Google Drive"},
      {.query = "from example.com", .source = "example.com"},
      {.query = "https://docs.example.com/x", .source = "docs.example.com"},
      {.query = "from readme.md", .names = {"readme.md"}},
      // A file name asked about is searched for by its name, not taken for a site.
      {.query = "where is budget.xlsx?", .names = {"where", "is", "budget.xlsx"}},
      {.query = "report.pdf#page=2 from slack", .names = {"report.pdf"}, .source = "Slack"},
      {.query = "files from github.com/me/repo", .kind = SearchKind::files, .source = "github.com"},
      {.query = "largest pdfs", .kind = SearchKind::pdfs, .sort = Sort::largestFirst},
      {.query = "largest first pdfs", .kind = SearchKind::pdfs, .sort = Sort::largestFirst},
      {.query = "first", .names = {"first"}},
      {.query = "screen shots", .kind = SearchKind::screenshots},
      {.query = "screen recordings", .kind = SearchKind::screenRecordings},
      {.query = "disk image files", .kind = SearchKind::diskImages},
      {.query = "screen", .names = {"screen"}},
      {.query = "pdf files", .kind = SearchKind::pdfs},
      {.query = "pdfs videos", .names = {"pdfs", "videos"}},
      {.query = "small zips from slack march", .kind = SearchKind::zips, .age = SearchAge::during(Period::month(3)),
       .sort = Sort::smallestFirst, .source = "Slack"},
  });
}

TEST(QueryParser, FinishingDecisions) {
  // These readings depend on the whole query. "drive" may be a service or a plain word: beside
  // "photos" or "downloads" it is the source, while in "notes from drive" it stays a name and the
  // service is only noted as a place. A kind or sort word directly beside name words is given back
  // to them, as in "photo album" and "big bang", but "pdfs of the project" keeps its kind. If
  // nothing but small words and a lone sort word remain, all of them become the name. A quoted
  // word is always a name.
  check({
      {.query = "", .names = {}},
      {.query = "notes from drive", .names = {"notes", "drive"}, .place = "Google Drive"},
      {.query = "notes from drive downloads", .names = {"notes"}, .source = "Google Drive"},
      {.query = "photos from drive", .kind = SearchKind::images, .source = "Google Drive"},
      {.query = "folders from drive", .names = {"drive"}, .kind = SearchKind::folders, .place = "Google Drive"},
      {.query = "from drive march", .names = {"drive", "march"}, .place = "Google Drive"},
      {.query = "photo album", .names = {"photo", "album"}},
      {.query = "photo .jpg", .names = {".jpg"}, .kind = SearchKind::images},
      {.query = "pdfs report", .names = {"pdfs", "report"}},
      {.query = "large pdfs", .kind = SearchKind::pdfs, .sort = Sort::largestFirst},
      {.query = "today report", .names = {"today", "report"}},
      {.query = "the today report", .names = {"report"}, .age = SearchAge::during(Period::today())},
      {.query = "in today report", .names = {"report"}, .age = SearchAge::during(Period::today())},
      {.query = "last week report", .names = {"report"}, .age = SearchAge::during(Period::lastWeek())},
      {.query = "big bang", .names = {"big", "bang"}},
      {.query = "big", .names = {"big"}},
      {.query = "show me the biggest", .names = {"show", "me", "the", "biggest"}},
      {.query = "show me", .names = {"show", "me"}},
      {.query = "pdfs of the project", .names = {"project"}, .kind = SearchKind::pdfs},
      {.query = "from \"drive\"", .names = {"drive"}},
  });
}

TEST(QueryParser, LabelledParts) {
  const std::string query = "show me largest files between 1 and 2 gb";
  const ParsedSearch found = parser().parse(query);
  std::vector<Role> roles;
  for (const auto& part : found.parts) roles.push_back(part.role);
  // One "between" phrase yields two parts, a minimum and a maximum, which share the same text and
  // range.
  EXPECT_EQ(roles, (std::vector<Role>{Role::filler, Role::sort, Role::kind, Role::minimumSize, Role::maximumSize}));
  EXPECT_EQ(found.parts[0].text, "show me");
  // Ranges are half-open: 0 to 7 covers "show me". Those words are a filler part and also the
  // lead-in of the sort part that follows.
  EXPECT_EQ(found.parts[1].leadIn, (TextRange{0, 7}));
  EXPECT_EQ(found.parts[3].text, "between 1 and 2 gb");
  EXPECT_EQ(found.parts[3].range, found.parts[4].range);
  EXPECT_TRUE(found.understoodAnything());

  // Offsets: find 0-4, "tax" with its quotes 5-10, notes 11-16, from 17-21, drive 22-27. The range
  // kept in `placeInName` below is therefore that of "from", not of "drive".
  const ParsedSearch named = parser().parse("find \"tax\" notes from drive");
  // find | "tax" notes | from | drive: the given-back "from" is a small word of the name.
  ASSERT_EQ(named.parts.size(), 4u);
  EXPECT_EQ(named.parts[2].role, Role::filler);
  EXPECT_EQ(named.parts[3].text, "drive");
  EXPECT_EQ(named.nameWords, (std::vector<std::string>{"tax", "notes", "drive"}));
  EXPECT_EQ(named.parts[1].role, Role::name);
  EXPECT_EQ(named.parts[1].words,
            (std::vector<ParsedPart::Word>{{"tax", true}, {"notes", false}}));
  EXPECT_EQ(named.parts[1].leadIn, (TextRange{0, 4}));
  EXPECT_EQ(named.placeInName, (ParsedPlace{"Google Drive", {17, 21}}));

  const ParsedSearch source = parser().parse("pdfs sent via slack");
  const ParsedPart* part = source.part(Role::source);
  // Stops the test here, because the lines below dereference the pointer.
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(part->text, "slack");
  // "sent via" covers 5 to 13 and "slack" 14 to 19, so the full range runs from the start of the
  // lead-in to the end of the part.
  EXPECT_EQ(part->leadIn, (TextRange{5, 13}));
  EXPECT_EQ(part->fullRange(), (TextRange{5, 19}));
}

TEST(QueryParser, CutsLongQueries) {
  std::string spaced;
  while (spaced.size() < 600) spaced += "abcdefghi ";
  spaced.resize(600);
  // The word torn by the cut is dropped, so no fragment of it ends up in the search.
  const ParsedSearch cut = parser().parse(spaced);
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.nameWords.size(), 51u);  // 51 words of 9 letters end at 509; the 512th is mid-word.
  EXPECT_EQ(cut.nameWords.back(), "abcdefghi");

  // A single word longer than the cut is shortened to 512 characters instead, since dropping it
  // would leave nothing to search for.
  const ParsedSearch solid = parser().parse(std::string(600, 'x'));
  EXPECT_TRUE(solid.truncated);
  EXPECT_EQ(solid.nameWords, std::vector<std::string>{std::string(512, 'x')});

  // One character of many combining marks: the byte cap stops the walk.
  std::string marks = "a";
  // Each mark takes two bytes in UTF-8 and joins the letter before it, so about 200,000 bytes
  // still make one visible character and a limit on characters alone would never be reached.
  for (int i = 0; i < 100'000; ++i) marks += "\u0301";
  EXPECT_TRUE(parser().parse(marks).truncated);

  const ParsedSearch empty = parser().parse("");
  EXPECT_TRUE(empty.parts.empty() && empty.nameWords.empty() && !empty.understoodAnything() && !empty.truncated);
}

TEST(QueryParser, ManyAgesStayCheapAndParsesAgreeAcrossThreads) {
  std::string many;
  // 60 repeats of 15 characters make 900, so the query is also cut. Joining equal spans has to
  // give the same start as one span, 30 days before the fixed day.
  for (int i = 0; i < 60; ++i) many += "within 30 days ";
  const ParsedSearch found = parser().parse(many);
  ASSERT_TRUE(found.age);
  EXPECT_EQ(found.age->bounds(saturday, SearchTesting::calendar()).from, saturday - 30 * 86400.0);

  const ParsedSearch expected = parser().parse("large pdfs from gmail older than 3 months \"tax\"");
  std::vector<std::thread> threads;
  // Sized before the threads start and not resized afterwards, so each thread keeps a valid
  // reference to its own element and no two write to the same one.
  std::vector<ParsedSearch> results(4);
  for (auto& result : results) {
    // Every thread builds its own parser; only data that parsers share behind the scenes could
    // make the results differ.
    threads.emplace_back([&result] { result = parser().parse("large pdfs from gmail older than 3 months \"tax\""); });
  }
  // All threads must be joined before the results are read, and a thread still joinable when
  // destroyed would end the program.
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_TRUE(result == expected);
}

}  // namespace
}  // namespace DiskScanKit
