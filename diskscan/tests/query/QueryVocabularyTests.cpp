#include "query/Vocabulary.h"

#include <gtest/gtest.h>

namespace DiskScanKit {
namespace {

namespace QV = QueryVocabulary;

// The tables are copied by hand: their sizes and a few rows that are easy to get wrong
// (order of multi-word rows, odd multipliers) catch a lost or mistyped row.
TEST(QueryVocabulary, TablesHaveEveryRow) {
  EXPECT_EQ(QV::kindWords().size(), 42u);
  EXPECT_EQ(QV::sizeUnits().size(), 27u);
  EXPECT_EQ(QV::sizeComparators().size(), 22u);
  EXPECT_EQ(QV::sizeSuffixes().size(), 16u);
  EXPECT_EQ(QV::ageComparators().size(), 7u);
  EXPECT_EQ(QV::timeUnits().size(), 16u);
  EXPECT_EQ(QV::gluedTimeUnits().size(), 19u);
  EXPECT_EQ(QV::countWords().size(), 14u);
  EXPECT_EQ(QV::months().size(), 24u);
  EXPECT_EQ(QV::verbs().size(), 8u);
  EXPECT_EQ(QV::negations().size(), 9u);
  EXPECT_EQ(QV::sourceLeads().size(), 10u);
  EXPECT_EQ(QV::sources().size(), 35u);
  EXPECT_EQ(QV::doubtfulPlaces().size(), 9u);
  EXPECT_EQ(QV::sortWords().size(), 11u);
  EXPECT_EQ(QV::filler().size(), 39u);
  EXPECT_EQ(QV::nameFiller().size(), 18u);
  EXPECT_EQ(SearchQueryParser::requestWords().size(), 13u);
  EXPECT_EQ(SearchQueryParser::sourceNames().size(), 22u);

  EXPECT_EQ(QV::sizeUnits().at("kb"), 1000.0);
  EXPECT_EQ(QV::sizeUnits().at("tib"), 1099511627776.0);
  EXPECT_EQ(QV::sizeComparators()[2].words, (QV::Words{"bigger", "than"}));
  EXPECT_EQ(QV::sizeComparators()[11].words, (QV::Words{"bigger"}));
  EXPECT_FALSE(QV::gluedTimeUnits().contains("m"));
  for (const auto& source : QV::sources()) {
    const auto& names = SearchQueryParser::sourceNames();
    EXPECT_NE(std::find(names.begin(), names.end(), source.name), names.end()) << source.name;
  }
  for (const auto& word : SearchQueryParser::requestWords()) EXPECT_TRUE(QV::filler().contains(word)) << word;
}

}  // namespace
}  // namespace DiskScanKit
