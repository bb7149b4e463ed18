// The left-to-right pass of a reading: at each word the phrase rules are tried in order.
#include "query/Reading.h"

#include "query/Text.h"
#include "diskscan/SearchAgeCoding.h"

namespace DiskScanKit {

namespace QV = QueryVocabulary;
using Reading = SearchQueryParser::Reading;

// Sorts the tokens of a query into size, age, source, kind and sort values, and leaves the other
// words as parts of a name or as filler. read asks phrase what starts at the current index, and
// phrase consults matchers that change nothing and return a value with the number of tokens it
// covers. take then stores that value in found and logs its words in understood, while name marks
// a word as part of the name. Filler words wait in pending until the next phrase or name decides
// their role, so finish has to run after read to settle those left at the end.
Reading::Reading(const SearchQueryParser& parser, std::string_view text, std::vector<Token> tokens)
    : parser(parser),
      text(text),
      tokens(std::move(tokens)),
      decimal(parser.locale.decimalSeparator && parser.locale.decimalSeparator->starts_with(',') ? ',' : '.'),
      roles(this->tokens.size()),
      currentYear(parser.calendar.year(parser.now)) {}

// Matchers look ahead through this without checking bounds themselves, and the null for a quoted
// token keeps quoted text out of their word comparisons.
const std::string* Reading::word(std::size_t i) const {
  if (i >= tokens.size() || tokens[i].quoted) return nullptr;
  return &tokens[i].word;
}

bool Reading::is(std::size_t i, std::string_view expected) const {
  const std::string* w = word(i);
  return w != nullptr && *w == expected;
}

// An empty list matches at any index, even past the end, since no word is compared.
bool Reading::words(std::size_t i, const QV::Words& expected) const {
  for (std::size_t k = 0; k < expected.size(); ++k) {
    if (!is(i + k, expected[k])) return false;
  }
  return true;
}

bool Reading::in(std::size_t i, const QV::WordSet& set) const {
  const std::string* w = word(i);
  return w != nullptr && set.contains(*w);
}

// The span must hold at least one token, because its last one is read at end - 1.
TextRange Reading::range(Span span) const { return {tokens[span.begin].range.start, tokens[span.end - 1].range.end}; }

void Reading::read() {
  for (std::size_t i = 0; i < tokens.size();) {
    if (tokens[i].quoted) {
      name(i);
      ++i;
    } else if (auto found = phrase(i)) {
      // The length must be at least one, or the index would stand still and the loop would not
      // end.
      take(found->value, {i, i + found->length});
      i += found->length;
    } else {
      // A filler word, or a token with no letter or number, gets no role yet: it becomes the
      // lead-in of a phrase that follows, or is settled by pendingRole when a name or the end
      // comes first.
      if (QV::filler().contains(tokens[i].word) || !QueryText::hasLetterOrNumber(tokens[i].word)) {
        pending.push_back(i);
      } else {
        name(i);
      }
      ++i;
    }
  }
}

// Every age phrase that is met with the ages before it nests them one level deeper. A
// phrase is at least a word and a space, so no query that is read can make an age deeper
// than its stored form may be.
static_assert(maximumStoredAgeNesting >= (SearchQueryParser::maximumLength + 1) / 2);

// Source, kind and sort are accepted once per query, a size once per bound, and ages can pile up
// as long as they overlap. A phrase that is refused here falls through to the later rules, so its
// words can still be read as something else or end up in the name.
std::optional<Reading::Phrase<Reading::Value>> Reading::phrase(std::size_t i) {
  if (const auto sized = size(i)) {
    const auto& [lower, upper] = sized->value;
    // The new phrase is merged with the bounds already found before it is judged. With a minimum
    // of 5 MB found, a new maximum of 10 MB gives low 5 and high 10 and is accepted, while a
    // maximum of 3 MB is refused because high would be below low.
    const auto low = lower ? lower : found.minimumBytes;
    const auto high = upper ? upper : found.maximumBytes;
    const bool taken = (lower && found.minimumBytes) || (upper && found.maximumBytes);
    if (!taken && !(low && high && *high < *low)) return Phrase<Value>{sized->value, sized->length};
  }
  if (const auto aged = age(i)) {
    if (!found.age) return Phrase<Value>{aged->value, aged->length};
    // take sets ageBounds whenever it sets found.age, so the optional holds a value here. An age
    // whose bounds do not meet the earlier ones would match nothing, and is therefore not
    // combined.
    const DateBounds met = ageBounds->meeting(aged->value.bounds(parser.now, parser.calendar));
    if (!met.isEmpty()) return Phrase<Value>{SearchAge::both(*found.age, aged->value), aged->length};
  }
  if (!found.source) {
    if (const auto from = source(i)) return Phrase<Value>{from->value, from->length};
  }
  if (!found.kind) {
    if (const auto kinded = kind(i)) return Phrase<Value>{kinded->value, kinded->length};
  }
  if (!found.sort) {
    // A following "first" belongs to the sort phrase, so it is counted in the length and does not
    // become a name word.
    if (const auto* sort = lookup(i, QV::sortWords())) return Phrase<Value>{*sort, is(i + 1, "first") ? 2u : 1u};
  }
  return std::nullopt;
}

void Reading::take(const Value& value, Span taken) {
  std::optional<Span> leadIn;
  // Where the filler words before this value began; the value's own start when there were none.
  const std::size_t firstPending = pending.empty() ? taken.begin : pending.front();
  if (!pending.empty()) {
    // The pending indices are consecutive and end just before the phrase, since both take and name
    // empty the list. First and last are therefore enough to describe the lead-in.
    leadIn = Span{pending.front(), pending.back() + 1};
    for (const std::size_t k : pending) roles[k] = Role::filler;
    pending.clear();
  }
  started = true;
  // A range fills both bounds and so logs two entries over the same words, one for each bound.
  if (const auto* sized = std::get_if<SizeValue>(&value)) {
    if (sized->lower) {
      found.minimumBytes = sized->lower;
      understood.push_back({Role::minimumSize, taken, leadIn});
    }
    if (sized->upper) {
      found.maximumBytes = sized->upper;
      understood.push_back({Role::maximumSize, taken, leadIn});
    }
  } else if (const auto* aged = std::get_if<SearchAge>(&value)) {
    // A combined age holds the earlier one as its first half; only the new half is bounded.
    const SearchAge& added = found.age ? aged->secondAge() : *aged;
    const DateBounds bounds = added.bounds(parser.now, parser.calendar);
    ageBounds = ageBounds ? ageBounds->meeting(bounds) : bounds;
    found.age = *aged;
    // True for a bare month or year that counts as a date just because a source stands directly
    // before it. finish needs to know this, for if the source is given back to the name, the date
    // loses its cue. The test must run before the age is logged below, because followsSource looks
    // at the last entry.
    if (followsSource(taken.begin) && !period(taken.begin, false) && period(taken.begin, true)) {
      placeCuedAge = taken;
    }
    understood.push_back({Role::age, taken, leadIn});
  } else if (const auto* kinded = std::get_if<SearchKind>(&value)) {
    found.kind = *kinded;
    understood.push_back({Role::kind, taken, leadIn});
  } else if (const auto* sort = std::get_if<FileQuery::Sort>(&value)) {
    found.sort = *sort;
    understood.push_back({Role::sort, taken, leadIn});
  } else if (const auto* from = std::get_if<SourceValue>(&value)) {
    found.source = from->name;
    // The entry covers the place alone, and the words leading to it join the filler before them as
    // the lead-in. With filler at 2, a lead at 3 and the place at 4, the entry is {4, 5} and its
    // lead-in {2, 4}. An address with nothing before it has g equal to m, and so no lead-in.
    const std::size_t m = taken.begin + from->lead;
    const std::size_t g = firstPending;
    understood.push_back({Role::source, {m, taken.end}, g == m ? std::nullopt : std::optional(Span{g, m})});
    if (from->doubtful) doubtfulPlace = Doubtful{from->name, {taken.begin, m}, {m, taken.end}};
  }
}

// Before the first phrase or name, waiting words are filler. After that, a word with a letter or
// number counts as part of the name, while bare punctuation stays filler.
Reading::Role Reading::pendingRole(std::size_t i) const {
  if (!started) return Role::filler;
  return tokens[i].quoted || QueryText::hasLetterOrNumber(tokens[i].word) ? Role::name : Role::filler;
}

void Reading::name(std::size_t i) {
  // This must come before started is set: the words in front of the very first name are remembered
  // as its lead-in, and pendingRole still has to see them as filler.
  if (!started && !pending.empty()) leading = Span{pending.front(), i};
  for (const std::size_t k : pending) roles[k] = pendingRole(k);
  pending.clear();
  roles[i] = Role::name;
  started = true;
}

bool Reading::followsSource(std::size_t i) const {
  // The source has to end exactly at i; a filler word in between breaks the link.
  return !understood.empty() && understood.back().role == Role::source && understood.back().words.end == i;
}

// --- Sizes ------------------------------------------------------------------------------

std::optional<std::pair<double, bool>> Reading::unit(std::size_t k) const {
  const std::string* w = word(k);
  if (w == nullptr) return std::nullopt;
  std::string_view name = *w;
  // A trailing plus is taken off before the lookup and reported separately, so that size can read
  // the amount as a minimum.
  const bool plus = name.ends_with('+');
  if (plus) name.remove_suffix(1);
  const auto found = QV::sizeUnits().find(std::string(name));
  if (found == QV::sizeUnits().end()) return std::nullopt;
  return std::pair{found->second, plus};
}

// Reads one token that holds both number and unit, or a number followed by a unit token; length is
// 1 or 2 accordingly. A number without a unit is no amount.
std::optional<Reading::Amount> Reading::amount(std::size_t k) const {
  const std::string* w = word(k);
  if (w == nullptr) return std::nullopt;
  if (const auto glued = gluedSize(*w, decimal)) return Amount{glued->bytes, glued->multiplier, glued->plus, 1};
  const auto value = number(*w, decimal);
  if (!value) return std::nullopt;
  const auto unitFound = unit(k + 1);
  if (!unitFound) return std::nullopt;
  const auto count = bytes(*value, unitFound->first);
  if (!count) return std::nullopt;
  return Amount{*count, unitFound->first, unitFound->second, 2};
}

std::optional<Reading::Phrase<Reading::SizeValue>> Reading::size(std::size_t i) const {
  const std::size_t j = in(i, QV::sizeLeads()) ? i + 1 : i;
  const auto result = [&](SizeValue value, std::size_t end) {
    // A closing "in size" is swallowed with the phrase. Lengths are measured from i, so a lead
    // word skipped by j is counted too.
    if (words(end, {"in", "size"})) end += 2;
    return std::optional(Phrase<SizeValue>{value, end - i});
  };
  const auto bounded = [](QV::Bound bound, std::int64_t bytes) {
    return bound == QV::Bound::lower ? SizeValue{bytes, std::nullopt} : SizeValue{std::nullopt, bytes};
  };

  for (const auto& row : QV::sizeComparators()) {
    if (!words(j, row.words)) continue;
    const std::size_t k = j + row.words.size();
    const auto found = amount(k);
    // The first row whose words match decides: if no amount follows, later rows are not tried and
    // the whole size fails.
    if (!found) return std::nullopt;
    return result(bounded(row.bound, found->bytes), k + found->length);
  }

  const std::string* at = word(j);
  if (at == nullptr) return std::nullopt;
  for (const auto& [sign, bound] : QV::gluedSigns()) {
    if (!at->starts_with(sign) || at->size() <= sign.size()) continue;
    const std::string_view rest = std::string_view(*at).substr(sign.size());
    // The sign may be glued to the whole size, as in ">5mb", or to the number alone with the unit
    // in the next token, as in ">5 mb". The first takes one token, the second two.
    if (const auto glued = gluedSize(rest, decimal)) return result(bounded(bound, glued->bytes), j + 1);
    const auto value = number(rest, decimal);
    const auto unitFound = unit(j + 1);
    const auto count = value && unitFound ? bytes(*value, unitFound->first) : std::nullopt;
    if (!count) return std::nullopt;
    return result(bounded(bound, *count), j + 2);
  }

  if (*at == "between") {
    const auto firstAmount = amount(j + 1);
    std::optional<double> bare;
    std::size_t c = j + 2;
    if (firstAmount) {
      c = j + 1 + firstAmount->length;
    } else if (const std::string* w = word(j + 1)) {
      // A first number without a unit borrows the unit of the second amount. In "between 5 and 10
      // mb" the bare 5 is kept here, c points at the connector, and 5 is later multiplied by the
      // unit found with 10; the phrase covers five tokens.
      bare = number(*w, decimal);
    }
    if (!firstAmount && !bare) return std::nullopt;
    if (!in(c, QV::sizeRangeConnectors())) return std::nullopt;
    const auto second = amount(c + 1);
    if (!second) return std::nullopt;
    const auto lower = firstAmount ? std::optional(firstAmount->bytes) : bytes(*bare, second->multiplier);
    // A range written from high to low is refused, not swapped. Equal ends are allowed.
    if (!lower || second->bytes < *lower) return std::nullopt;
    return result(SizeValue{lower, second->bytes}, c + 1 + second->length);
  }

  const auto found = amount(j);
  if (!found) return std::nullopt;
  if (found->plus) return result(bounded(QV::Bound::lower, found->bytes), j + found->length);
  const std::size_t after = j + found->length;
  for (const auto& row : QV::sizeSuffixes()) {
    if (words(after, row.words)) return result(bounded(row.bound, found->bytes), after + row.words.size());
  }
  // An amount with no comparison, sign, plus or suffix says neither minimum nor maximum, so it is
  // not a size and its words are left to the other rules.
  return std::nullopt;
}

// --- Sources and kinds ------------------------------------------------------------------

std::optional<Reading::Phrase<Reading::SourceValue>> Reading::source(std::size_t i) const {
  // An address needs no lead word, so it is tried first, with a lead of zero.
  if (tokens[i].address) return Phrase<SourceValue>{{tokens[i].word, 0, false}, 1};
  const QV::Words* lead = nullptr;
  for (const auto& row : QV::sourceLeads()) {
    if (words(i, row)) {
      lead = &row;
      break;
    }
  }
  if (lead == nullptr) return std::nullopt;
  const std::size_t L = lead->size();
  const std::size_t k = i + L;
  // The lead may be the last words of the query; tokens is indexed directly below, so the end has
  // to be ruled out here.
  if (k >= tokens.size()) return std::nullopt;
  if (tokens[k].address) return Phrase<SourceValue>{{tokens[k].word, L, false}, L + 1};
  for (const auto& row : QV::sources()) {
    if (!words(k, row.words)) continue;
    // "from" before a one-word place on the doubtful list could also be part of a file name. The
    // source is accepted for now, and finish decides with the whole query in view.
    const bool doubtful = *lead == QV::Words{"from"} && row.words.size() == 1 &&
                          QV::doubtfulPlaces().contains(row.words.front());
    return Phrase<SourceValue>{{row.name, L, doubtful}, L + row.words.size()};
  }
  if (const std::string* w = word(k)) {
    if (auto named = host(*w)) return Phrase<SourceValue>{{std::move(*named), L, false}, L + 1};
  }
  return std::nullopt;
}

std::optional<Reading::Phrase<SearchKind>> Reading::kind(std::size_t i) const {
  const std::string* w = word(i);
  if (w == nullptr) return std::nullopt;
  std::optional<Phrase<SearchKind>> found;
  if (const std::string* next = word(i + 1)) {
    // Pairs go before single words, or the first word of a pair could be taken alone and leave the
    // second one behind.
    for (const auto& row : QV::twoWordKinds()) {
      if (row.first == *w && row.second.contains(*next)) {
        found = Phrase<SearchKind>{row.kind, 2};
        break;
      }
    }
  }
  if (!found) {
    if (const auto* single = lookup(i, QV::kindWords())) found = Phrase<SearchKind>{*single, 1};
  }
  // A "file" or "files" after a more specific kind adds nothing and is swallowed, so it does not
  // turn into a name word.
  if (found && found->value != SearchKind::files && found->value != SearchKind::folders &&
      (is(i + found->length, "file") || is(i + found->length, "files"))) {
    ++found->length;
  }
  return found;
}

}  // namespace DiskScanKit
