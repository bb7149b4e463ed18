/*
 * Names the roles of a parsed search's parts and answers lookups over its parts and name words.
 * Role names convert both ways through one table, whose positions must equal the enumerators'
 * values.
 */
#include "diskscan/ParsedSearch.h"

namespace DiskScanKit {

namespace {
constexpr std::string_view roleNames[] = {"kind", "minimumSize", "maximumSize", "age",
                                          "sort", "source",      "name",        "filler"};
}

std::string_view rawValue(ParsedPart::Role role) { return roleNames[static_cast<int>(role)]; }

std::optional<ParsedPart::Role> parsedPartRole(std::string_view text) {
  for (std::size_t i = 0; i < std::size(roleNames); ++i) {
    if (roleNames[i] == text) return static_cast<ParsedPart::Role>(i);
  }
  return std::nullopt;
}

// Joins the words with single spaces; no words give an empty string.
std::string ParsedSearch::nameText() const {
  std::string text;
  for (std::size_t i = 0; i < nameWords.size(); ++i) {
    if (i > 0) text += ' ';
    text += nameWords[i];
  }
  return text;
}

// The first match in list order, or null. It points into `parts`, so it must not be used after
// that list changes.
const ParsedPart* ParsedSearch::part(ParsedPart::Role role) const {
  for (const auto& each : parts) {
    if (each.role == role) return &each;
  }
  return nullptr;
}

std::vector<ParsedPart> ParsedSearch::partsWith(ParsedPart::Role role) const {
  std::vector<ParsedPart> found;
  for (const auto& each : parts) {
    if (each.role == role) found.push_back(each);
  }
  return found;
}

}  // namespace DiskScanKit
