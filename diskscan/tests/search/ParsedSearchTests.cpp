/*
 * Checks how a parsed search answers questions about its fields and parts, and how the names of
 * kinds and roles map to values. The structures are filled by hand, so no parser runs. The last
 * test sends search kinds through JSON and inspects the errors thrown for bad input.
 */
#include <gtest/gtest.h>

#include "diskscan/ParsedSearch.h"
#include "platform/DecodingError.h"

namespace DiskScanKit {
namespace {

using Role = ParsedPart::Role;

TEST(ParsedSearch, NameTextAndUnderstoodAnything) {
  ParsedSearch search;
  search.nameWords = {"tax", "2023"};
  EXPECT_EQ(search.nameText(), "tax 2023");
  EXPECT_FALSE(search.source || search.placeInName || search.truncated);
  // Name words alone do not count as understood, and neither does a place found in the name; a
  // sort or a source does.
  EXPECT_FALSE(search.understoodAnything());
  search.placeInName = ParsedPlace{"Google Drive", {6, 10}};
  EXPECT_FALSE(search.understoodAnything());
  EXPECT_EQ(ParsedSearch{}.nameText(), "");

  ParsedSearch withSort;
  withSort.sort = FileQuery::Sort::largestFirst;
  EXPECT_TRUE(withSort.understoodAnything());
  ParsedSearch withSource;
  withSource.source = "Gmail";
  EXPECT_TRUE(withSource.understoodAnything());
}

TEST(ParsedSearch, PartsByRoleAndFullRange) {
  const ParsedPart kind{Role::kind, "pdfs", {9, 13}, TextRange{0, 8}, {}};
  const ParsedPart name{Role::name, "x", {14, 15}, std::nullopt, {{"x", false}}};
  ParsedSearch search;
  search.parts = {kind, name};
  EXPECT_EQ(search.part(Role::kind)->text, "pdfs");
  EXPECT_EQ(search.part(Role::age), nullptr);
  EXPECT_TRUE(search.partsWith(Role::age).empty());
  EXPECT_EQ(search.partsWith(Role::name), std::vector<ParsedPart>{name});
  // The range joins both pieces and the gap between them: {0, 8} and {9, 13} give {0, 13}. Without
  // a second piece the part's own range comes back.
  EXPECT_EQ(kind.fullRange(), (TextRange{0, 13}));
  EXPECT_EQ(name.fullRange(), (TextRange{14, 15}));
}

TEST(SearchKind, RawValuesAndStoredForm) {
  EXPECT_EQ(rawValue(SearchKind::screenRecordings), "screenRecordings");
  EXPECT_EQ(searchKind("pdfs"), SearchKind::pdfs);
  EXPECT_EQ(searchKind("PDFs"), std::nullopt);
  for (const SearchKind kind : allSearchKinds) {
    EXPECT_EQ(encoded(kind), nlohmann::json(std::string(rawValue(kind))));
    EXPECT_EQ(decodeSearchKind(encoded(kind)), kind);
  }
  EXPECT_EQ(parsedPartRole("minimumSize"), Role::minimumSize);
  EXPECT_EQ(parsedPartRole("Name"), std::nullopt);

  const auto kindOfError = [](const nlohmann::json& stored) {
    try {
      decodeSearchKind(stored, {"kind"});
    } catch (const Platform::DecodingError& error) {
      // The path passed in by the caller comes back in the error.
      EXPECT_EQ(error.codingPath, std::vector<std::string>{"kind"});
      return error.kind;
    }
    ADD_FAILURE() << stored.dump();
    return Platform::DecodingError::Kind::keyNotFound;
  };
  // A string outside the known names is corrupt data, a number is the wrong type, and null is a
  // missing value.
  EXPECT_EQ(kindOfError("PDFs"), Platform::DecodingError::Kind::dataCorrupted);
  EXPECT_EQ(kindOfError(3), Platform::DecodingError::Kind::typeMismatch);
  EXPECT_EQ(kindOfError(nullptr), Platform::DecodingError::Kind::valueNotFound);
}

}  // namespace
}  // namespace DiskScanKit
