// Numbers, byte counts and counts as a query writes them.
#include <charconv>
#include <cmath>
#include <string>

#include "query/Text.h"
#include "query/Vocabulary.h"
#include "diskscan/SearchQueryParser.h"

namespace DiskScanKit {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// True for empty text, so callers check for that themselves.
bool allDigits(std::string_view text) {
  for (const char c : text) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// std::from_chars ignores the locale and expects ".", so number() builds its digits with that mark
// whatever the query uses.
std::optional<double> decimalValue(const std::string& digits) {
  double value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Refuses values out of range and text that was read only in part.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

// Reads digits with optional thousands groups and a fraction. With "." as the decimal mark,
// "1,234.5" splits into "1,234" and "5" and becomes "1234.5".
std::optional<double> SearchQueryParser::number(std::string_view text, char decimal) {
  const char group = decimal == '.' ? ',' : '.';
  // ".5" is read as "0.5", but only where "." is the decimal mark.
  if (decimal == '.' && text.size() >= 2 && text.front() == '.' && allDigits(text.substr(1))) {
    return decimalValue("0" + std::string(text));
  }
  if (text.empty() || !isDigit(text.front()) || !isDigit(text.back())) return std::nullopt;
  for (const char c : text) {
    if (!isDigit(c) && c != '.' && c != ',') return std::nullopt;
  }
  const auto halves = QueryText::splitKeepingEmpty(text, decimal);
  if (halves.size() > 2) return std::nullopt;
  const bool hasFraction = halves.size() == 2;
  const std::string_view fraction = hasFraction ? halves[1] : std::string_view();
  if (fraction.find(group) != std::string_view::npos) return std::nullopt;
  const auto groups = QueryText::splitKeepingEmpty(halves[0], group);
  std::string digits;
  // The first group has one to three digits and the others exactly three, so "1,234" is 1234,
  // "1,5" falls through to 1.5 and "1,23,456" is refused.
  bool validGroups = groups.size() > 1 && !groups[0].empty() && groups[0].size() <= 3;
  for (std::size_t i = 1; validGroups && i < groups.size(); ++i) validGroups = groups[i].size() == 3;
  if (groups.size() == 1 || validGroups) {
    for (const auto piece : groups) digits += piece;
  } else if (groups.size() == 2 && !hasFraction) {
    // "1,5" where the locale writes "1.5": the other mark read as a decimal point.
    digits = std::string(groups[0]) + "." + std::string(groups[1]);
  } else {
    return std::nullopt;
  }
  if (hasFraction) digits += "." + std::string(fraction);
  return decimalValue(digits);
}

std::optional<std::int64_t> SearchQueryParser::bytes(double value, double multiplier) {
  const double rounded = std::round(value * multiplier);
  // The negated form also refuses NaN, and the upper limit keeps the cast within std::int64_t.
  // Anything that rounds to 0 is refused.
  if (!(rounded >= 1 && rounded < 9e18)) return std::nullopt;
  return static_cast<std::int64_t>(rounded);
}

// Splits a word into its leading number, a unit that must be known and an optional final "+".
std::optional<SearchQueryParser::GluedSize> SearchQueryParser::gluedSize(std::string_view word, char decimal) {
  const bool plus = word.ends_with('+');
  if (plus) word.remove_suffix(1);
  std::size_t run = 0;
  while (run < word.size() && (isDigit(word[run]) || word[run] == '.' || word[run] == ',')) ++run;
  if (run < word.size() && static_cast<unsigned char>(word[run]) >= 0x80) {
    // A mark that combines with the last ASCII character makes it no longer a single
    // ASCII character; the run ends before that character.
    std::size_t boundary = 0;
    // For "5" followed by a two-byte combining mark the bounds are 0 and 3, so the run shrinks
    // from 1 to 0 and no number is left. Before a separate character the run keeps its length.
    for (const std::size_t at : QueryText::characterBounds(word)) {
      if (at <= run) boundary = at;
    }
    run = boundary;
  }
  if (run == 0) return std::nullopt;
  const std::string unit(word.substr(run));
  double multiplier = 0;
  if (const auto found = QueryVocabulary::sizeUnits().find(unit); found != QueryVocabulary::sizeUnits().end()) {
    multiplier = found->second;
  } else if (const auto little = QueryVocabulary::shortUnits().find(unit); little != QueryVocabulary::shortUnits().end()) {
    multiplier = little->second;
  } else {
    return std::nullopt;
  }
  const auto value = number(word.substr(0, run), decimal);
  if (!value) return std::nullopt;
  const auto count = bytes(*value, multiplier);
  if (!count) return std::nullopt;
  return GluedSize{*count, multiplier, plus};
}

// Listed words give their value directly; digits must give 1 to 100000.
std::optional<std::int64_t> SearchQueryParser::count(std::string_view word) {
  if (const auto found = QueryVocabulary::countWords().find(std::string(word));
      found != QueryVocabulary::countWords().end()) {
    return found->second;
  }
  if (word.empty() || !allDigits(word)) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : word) {
    value = value * 10 + (c - '0');
    // Checked after each digit, so a long run of digits stops before `value` can overflow.
    if (value > 100000) return std::nullopt;
  }
  if (value < 1) return std::nullopt;
  return value;
}

}  // namespace DiskScanKit
