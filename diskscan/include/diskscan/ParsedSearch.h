#pragma once
// What a query typed in plain words asks for, with every stretch of the query labelled by
// its role so that the application can highlight what was understood.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diskscan/FileQuery.h"
#include "diskscan/SearchAge.h"
#include "diskscan/SearchKind.h"

namespace DiskScanKit {

/// A stretch of the query text: byte offsets into the UTF-8 text, `start` included,
/// `end` not. Ranges always begin and end on character (grapheme) boundaries.
struct TextRange {
  std::size_t start = 0;
  std::size_t end = 0;

  bool operator==(const TextRange&) const = default;
};

/// One labelled stretch of the query.
struct ParsedPart {
  /// What the stretch is; the raw value of each case is its name.
  enum class Role { kind, minimumSize, maximumSize, age, sort, source, name, filler };

  /// One word of a name part.
  struct Word {
    /// The word as typed.
    std::string typed;
    /// The word stood inside quote marks.
    bool quoted = false;

    bool operator==(const Word&) const = default;
  };

  Role role = Role::name;
  /// The stretch exactly as typed.
  std::string text;
  TextRange range;
  /// The words just before the stretch that belong with it but carry no condition.
  std::optional<TextRange> leadIn;
  /// One entry per word for a name part; empty for every other part.
  std::vector<Word> words;

  /// `range`, widened to take in the lead-in when there is one.
  TextRange fullRange() const {
    if (!leadIn) return range;
    return {std::min(range.start, leadIn->start), std::max(range.end, leadIn->end)};
  }

  bool operator==(const ParsedPart&) const = default;
};

/// "kind", "minimumSize", ...
std::string_view rawValue(ParsedPart::Role role);
/// The role whose raw value is exactly `text`; absent otherwise.
std::optional<ParsedPart::Role> parsedPartRole(std::string_view text);

/// A doubtful source that was read as part of the name instead.
struct ParsedPlace {
  /// The source name the place word would have meant, such as "Google Drive".
  std::string source;
  /// The lead word "from".
  TextRange lead;

  bool operator==(const ParsedPlace&) const = default;
};

/// The result of reading a query: the conditions understood and the words left for the
/// name. Every field is optional except the lists and the flag.
struct ParsedSearch {
  std::optional<SearchKind> kind;
  /// Lower size bound in bytes.
  std::optional<std::int64_t> minimumBytes;
  /// Upper size bound in bytes.
  std::optional<std::int64_t> maximumBytes;
  std::optional<SearchAge> age;
  /// `largestFirst` or `smallestFirst`.
  std::optional<FileQuery::Sort> sort;
  /// The display name of the service the items came from, or a host name.
  std::optional<std::string> source;
  std::optional<ParsedPlace> placeInName;
  /// The words left for the file name, as typed, in query order.
  std::vector<std::string> nameWords;
  /// Every labelled stretch of the query, ordered by position.
  std::vector<ParsedPart> parts;
  /// The query was longer than the parser reads and was cut.
  bool truncated = false;

  /// The name words joined with single spaces.
  std::string nameText() const;
  /// True when any of kind, sizes, age, sort or source is present.
  bool understoodAnything() const {
    return kind || minimumBytes || maximumBytes || age || sort || source;
  }
  /// The first part with `role`, if any.
  const ParsedPart* part(ParsedPart::Role role) const;
  /// Every part with `role`, in the order of `parts`.
  std::vector<ParsedPart> partsWith(ParsedPart::Role role) const;

  bool operator==(const ParsedSearch&) const = default;
};

}  // namespace DiskScanKit
