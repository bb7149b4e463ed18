#pragma once
// How a word without a scheme is read, beyond what SearchQueryParser::bareAddress answers:
// the tokenizer also needs the file name in a word that only has the form of an address.
#include <optional>
#include <string_view>

#include "diskscan/SearchQueryParser.h"

namespace DiskScanKit::QueryAddresses {

struct BareWord {
  /// The address the word is; absent for an ordinary word.
  std::optional<SearchQueryParser::BareAddress> address;
  /// For an ordinary word that is a file name followed by "?" or "#" and what follows
  /// them ("budget.xlsx?", "report.pdf#page=2"): the name, which is what is searched for.
  std::optional<std::string_view> name;
};

/// Reads a word that holds no "://" (see SearchQueryParser::bareAddress for the rule).
BareWord read(std::string_view word);

}  // namespace DiskScanKit::QueryAddresses
