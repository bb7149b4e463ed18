#pragma once
// The state of one reading of a query: the left-to-right pass over its tokens and the
// clean-up at its end. Private to the query parser.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "query/Vocabulary.h"
#include "diskscan/DateBounds.h"
#include "diskscan/SearchQueryParser.h"

namespace DiskScanKit {

struct SearchQueryParser::Reading {
  using Role = ParsedPart::Role;

  /// A run of token indices [begin, end).
  struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t size() const { return end - begin; }
  };
  struct Entry {
    Role role;
    Span words;
    std::optional<Span> leadIn;
  };
  struct Doubtful {
    std::string name;
    Span lead;
    Span place;
  };

  struct SizeValue {
    std::optional<std::int64_t> lower;
    std::optional<std::int64_t> upper;
  };
  struct SourceValue {
    std::string name;
    std::size_t lead;
    bool doubtful;
  };
  using Value = std::variant<SizeValue, SearchAge, SearchKind, FileQuery::Sort, SourceValue>;

  struct Amount {
    std::int64_t bytes;
    double multiplier;
    bool plus;
    std::size_t length;
  };
  struct CountAndUnit {
    std::int64_t count;
    AgeUnit unit;
    std::size_t length;
  };
  struct SpanBack {
    std::int64_t count;
    AgeUnit unit;
    std::size_t length;
    bool back;
  };
  template <typename T>
  struct Phrase {
    T value;
    std::size_t length;
  };

  Reading(const SearchQueryParser& parser, std::string_view text, std::vector<Token> tokens);

  void read();
  void finish();

  const SearchQueryParser& parser;
  std::string_view text;
  std::vector<Token> tokens;
  char decimal;
  ParsedSearch found;
  std::vector<std::optional<Role>> roles;
  std::vector<Entry> understood;
  std::vector<std::size_t> pending;
  std::optional<Doubtful> doubtfulPlace;
  std::optional<Span> placeCuedAge;
  bool started = false;
  std::optional<Span> leading;
  /// The bounds of `found.age`, kept so that each further age is tested against them in
  /// constant time rather than by bounding the whole nested age again.
  std::optional<DateBounds> ageBounds;
  std::optional<std::int64_t> currentYear;

 private:
  // Token access: nothing for a quoted token or an index past the end.
  const std::string* word(std::size_t i) const;
  bool is(std::size_t i, std::string_view expected) const;
  bool words(std::size_t i, const QueryVocabulary::Words& expected) const;
  bool in(std::size_t i, const QueryVocabulary::WordSet& set) const;
  template <typename Map>
  const typename Map::mapped_type* lookup(std::size_t i, const Map& map) const {
    const std::string* w = word(i);
    if (w == nullptr) return nullptr;
    const auto found = map.find(*w);
    return found == map.end() ? nullptr : &found->second;
  }
  TextRange range(Span span) const;

  std::optional<Phrase<Value>> phrase(std::size_t i);
  void take(const Value& value, Span words);
  void name(std::size_t i);
  Role pendingRole(std::size_t i) const;

  std::optional<Phrase<SizeValue>> size(std::size_t i) const;
  std::optional<Phrase<SearchAge>> age(std::size_t i) const;
  // The forms of an age, in the order `age` tries them.
  std::optional<Phrase<SearchAge>> negatedAge(std::size_t i, std::size_t n) const;
  std::optional<Phrase<SearchAge>> comparedAge(std::size_t i, bool older) const;
  std::optional<Phrase<SearchAge>> comparatorAge(std::size_t i) const;
  std::optional<Phrase<SearchAge>> modifiedAge(std::size_t i) const;
  std::optional<Phrase<SearchAge>> spanAge(std::size_t i, std::size_t p) const;
  std::optional<Phrase<SearchAge>> prepositionAge(std::size_t i, std::size_t p) const;
  std::optional<Phrase<SearchAge>> periodAge(std::size_t i, std::size_t p, bool verbSeen) const;
  std::optional<Phrase<SourceValue>> source(std::size_t i) const;
  std::optional<Phrase<SearchKind>> kind(std::size_t i) const;

  std::optional<Amount> amount(std::size_t k) const;
  std::optional<std::pair<double, bool>> unit(std::size_t k) const;
  std::optional<CountAndUnit> countAndUnit(std::size_t i) const;
  std::optional<CountAndUnit> span(std::size_t i) const;
  std::optional<SpanBack> spanBack(std::size_t i) const;
  std::optional<std::size_t> negatedVerb(std::size_t i) const;
  std::optional<Phrase<SearchPeriod>> period(std::size_t i, bool cued) const;
  std::optional<std::int64_t> year(std::size_t i) const;
  bool followsSource(std::size_t i) const;

  // The clean-up at the end of a reading.
  bool isPlainName(std::size_t i) const;
  void giveBack(Span span);
  void remove(Role role);
  const Entry* first(Role role) const;
  std::size_t entries(Role role) const;
  bool anyName() const;
  void buildParts();
};

}  // namespace DiskScanKit
