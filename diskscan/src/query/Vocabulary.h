#pragma once
// The word tables of the query parser. Every word is lower case and compared whole with
// a token's normalized word. Each table is built once, on first use, and never changes.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "diskscan/AgeUnit.h"
#include "diskscan/FileQuery.h"
#include "diskscan/SearchKind.h"
#include "diskscan/SearchQueryParser.h"

namespace DiskScanKit::QueryVocabulary {

using Words = std::vector<std::string>;
using WordSet = std::unordered_set<std::string>;
template <typename Value>
using WordMap = std::unordered_map<std::string, Value>;
using Bound = SearchQueryParser::Bound;

struct TwoWordKind {
  std::string first;
  WordSet second;
  SearchKind kind;
};
struct Comparator {
  Words words;
  Bound bound;
};
struct AgeComparator {
  Words words;
  bool older;
};
struct Source {
  Words words;
  std::string name;
};

const std::vector<SearchQueryParser::Rule>& rules();
const WordMap<SearchKind>& kindWords();
const std::vector<TwoWordKind>& twoWordKinds();
const WordMap<double>& sizeUnits();
const WordMap<double>& shortUnits();
const std::vector<Comparator>& sizeComparators();
const std::vector<Comparator>& sizeSuffixes();
const std::vector<AgeComparator>& ageComparators();
const WordMap<AgeUnit>& timeUnits();
const WordMap<AgeUnit>& singularTimeUnits();
const WordMap<AgeUnit>& gluedTimeUnits();
const WordMap<std::int64_t>& countWords();
const WordMap<std::int64_t>& months();
const WordSet& verbs();
const WordSet& unVerbs();
const WordSet& negations();
const WordSet& datePrepositions();
const std::vector<Words>& sourceLeads();
const std::vector<Source>& sources();
const WordSet& doubtfulPlaces();
const WordSet& downloadWords();
const WordMap<FileQuery::Sort>& sortWords();
const WordSet& filler();
const WordSet& nameFiller();

/// Size phrases: "size"/"sized" leads, the glued signs in trial order, range connectors.
const WordSet& sizeLeads();
/// The glued comparator signs in the order they are tried, with the bound each gives.
const std::vector<std::pair<std::string, Bound>>& gluedSigns();
const WordSet& sizeRangeConnectors();

/// Age phrases.
const std::vector<std::pair<Words, bool>>& comparativePairs();  // words, older
const WordSet& auxiliaries();
const WordSet& negatedSpanLeads();
const std::vector<Words>& negatedExcessWords();
const WordSet& negatedPeriodLeads();
const WordSet& spanLeads();
enum class PeriodPreposition { before, since, after, notAfter };
const WordMap<PeriodPreposition>& periodPrepositions();
const WordSet& monthRangeConnectors();
const WordSet& betweenConnectors();
const WordSet& rangeConnectors();

}  // namespace DiskScanKit::QueryVocabulary
