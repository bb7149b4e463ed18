// The age phrases of a reading: spans, periods and the forms that build a SearchAge.
#include "query/Reading.h"

namespace DiskScanKit {

namespace QV = QueryVocabulary;
using Reading = SearchQueryParser::Reading;

namespace {

// Reads ages, such as a length of time or a calendar period, into a SearchAge with the number of
// tokens it covers. age chooses the form from the opening words, and the forms rest on two kinds
// of reader: span and spanBack for a count of units, and period for a calendar period or a point
// given with "ago". Lengths are counted from the index the form was given, even where an inner
// index has moved past verbs or lead words. No method here changes the reading, so a failed form
// leaves nothing to undo, but periodAge also depends on what was understood just before it.
bool allDigits(std::string_view text) {
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// Accepts a count and a unit as two tokens, such as "3 weeks", or as one token of digits with the
// unit attached. The length is 2 or 1 accordingly.
std::optional<Reading::CountAndUnit> Reading::countAndUnit(std::size_t i) const {
  const std::string* w = word(i);
  if (w == nullptr) return std::nullopt;
  if (const auto counted = count(*w)) {
    if (const auto* unitFound = lookup(i + 1, QV::timeUnits())) return CountAndUnit{*counted, *unitFound, 2};
  }
  std::size_t digits = 0;
  while (digits < w->size() && (*w)[digits] >= '0' && (*w)[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  // The digits alone are counted, and what follows them must be a glued unit in full. Digits with
  // any other ending are not a count.
  const auto counted = count(std::string_view(*w).substr(0, digits));
  const auto glued = QV::gluedTimeUnits().find(w->substr(digits));
  if (!counted || glued == QV::gluedTimeUnits().end()) return std::nullopt;
  return CountAndUnit{*counted, glued->second, 1};
}

std::optional<Reading::CountAndUnit> Reading::span(std::size_t i) const {
  const auto found = countAndUnit(i);
  // "3 days ago" names a point in time, not a length, so it is refused here and left for period to
  // read.
  if (!found || is(i + found->length, "ago")) return std::nullopt;
  return found;
}

// Reads a span with an optional "the" and an optional "last" or "past" before it. In "the last 3
// days" j is i + 1, the span starts at i + 2 with length 2, and the result covers four tokens. The
// flag back records whether "last" or "past" was there, which spanAge insists on and negatedAge
// does not.
std::optional<Reading::SpanBack> Reading::spanBack(std::size_t i) const {
  const bool skippedThe = is(i, "the");
  const std::size_t j = skippedThe ? i + 1 : i;
  if (is(j, "last") || is(j, "past")) {
    if (const auto found = span(j + 1)) return SpanBack{found->count, found->unit, j + 1 + found->length - i, true};
    // Without a count, "past month" and "the last month" mean one month back from now. A plain
    // "last month" is turned down here, because period reads it as the previous calendar month.
    if (is(j, "past") || skippedThe) {
      if (const auto* unitFound = lookup(j + 1, QV::singularTimeUnits())) return SpanBack{1, *unitFound, j + 2 - i, true};
    }
    return std::nullopt;
  }
  if (const auto found = span(j)) return SpanBack{found->count, found->unit, j + found->length - i, false};
  return std::nullopt;
}

// Returns how many words the negated verb takes, so that the caller knows where the time begins.
// "hasn't been touched" gives 3; an auxiliary with a separate "not" makes it one longer.
std::optional<std::size_t> Reading::negatedVerb(std::size_t i) const {
  if (in(i, QV::unVerbs())) return 1;
  std::size_t k = 0;
  if (in(i, QV::negations())) {
    k = i + 1;
  } else if (in(i, QV::auxiliaries()) && is(i + 1, "not")) {
    k = i + 2;
  } else {
    return std::nullopt;
  }
  if (is(k, "been")) ++k;
  if (!in(k, QV::verbs())) return std::nullopt;
  return k + 1 - i;
}

std::optional<std::int64_t> Reading::year(std::size_t i) const {
  const std::string* w = word(i);
  // Exactly four ASCII digits are required before the conversion, so stoll can neither throw nor
  // overflow.
  if (w == nullptr || w->size() != 4 || !allDigits(*w)) return std::nullopt;
  const std::int64_t value = std::stoll(*w);
  // A year lies between 1970 and the current year. If the calendar gave no current year, no word
  // is read as a year.
  if (value < 1970 || !currentYear || value > *currentYear) return std::nullopt;
  return value;
}

// With cued false, this accepts just the wordings that are clearly dates by themselves. A bare
// month or a bare year needs cued to be true, as either may simply be part of a file name.
std::optional<Reading::Phrase<SearchPeriod>> Reading::period(std::size_t i, bool cued) const {
  const std::string* w = word(i);
  if (w == nullptr) return std::nullopt;
  if (const auto counted = countAndUnit(i); counted && is(i + counted->length, "ago")) {
    return Phrase<SearchPeriod>{SearchPeriod::ago(counted->count, counted->unit), counted->length + 1};
  }
  if (*w == "today") return Phrase<SearchPeriod>{SearchPeriod::today(), 1};
  if (*w == "yesterday") return Phrase<SearchPeriod>{SearchPeriod::yesterday(), 1};
  if (*w == "this" || *w == "last") {
    const bool current = *w == "this";
    if (is(i + 1, "week")) return Phrase<SearchPeriod>{current ? SearchPeriod::thisWeek() : SearchPeriod::lastWeek(), 2};
    if (is(i + 1, "month")) {
      return Phrase<SearchPeriod>{current ? SearchPeriod::thisMonth() : SearchPeriod::lastMonth(), 2};
    }
    if (is(i + 1, "year")) return Phrase<SearchPeriod>{current ? SearchPeriod::thisYear() : SearchPeriod::lastYear(), 2};
    return std::nullopt;
  }
  if (const auto* month = lookup(i, QV::months())) {
    // A month with a year needs no cue. If the next word is not an acceptable year, such as one in
    // the future, a cued month is still read alone and that word is left over.
    if (const auto y = year(i + 1)) return Phrase<SearchPeriod>{SearchPeriod::month(*month, *y), 2};
    if (cued) return Phrase<SearchPeriod>{SearchPeriod::month(*month), 1};
    return std::nullopt;
  }
  if (cued) {
    if (const auto y = year(i)) return Phrase<SearchPeriod>{SearchPeriod::year(*y), 1};
  }
  return std::nullopt;
}

// The forms are tried in order. A form whose opening words stand here and then fail ends
// the reading; a form whose opening is absent passes on to the next.
std::optional<Reading::Phrase<SearchAge>> Reading::age(std::size_t i) const {
  // Once a negated verb stands here no other form is tried, because skipping the negation and
  // reading the rest would reverse the meaning.
  if (const auto n = negatedVerb(i)) return negatedAge(i, *n);
  for (const auto& [pair, older] : QV::comparativePairs())
    if (words(i, pair)) return comparedAge(i, older);
  if (auto made = comparatorAge(i)) return made;
  // Comes after the comparators, which swallow a closing "old" of their own. What is left is the
  // plain "3 weeks old".
  if (const auto found = span(i); found && is(i + found->length, "old")) {
    return Phrase<SearchAge>{SearchAge::olderThan(found->count, found->unit), found->length + 1};
  }
  return modifiedAge(i);
}

// "not modified in 3 weeks", "hasn't been touched since March": the `n` words of a
// negated verb at i, then a span back or a period.
std::optional<Reading::Phrase<SearchAge>> Reading::negatedAge(std::size_t i, std::size_t n) const {
  using Age = Phrase<SearchAge>;
  std::size_t p = i + n;
  if (in(p, QV::negatedSpanLeads())) ++p;
  std::size_t q = p;
  for (const auto& excess : QV::negatedExcessWords()) {
    // Excess words are skipped only when a span follows them; otherwise q stays at p and the words
    // are left as they stand.
    if (words(p, excess) && span(p + excess.size())) {
      q = p + excess.size();
      break;
    }
  }
  // No change within the span means the file is older than it. For "not modified in 3 weeks", n is
  // 2, "in" moves q to i + 3, and with the span of 2 the phrase covers five tokens.
  if (const auto back = spanBack(q)) return Age{SearchAge::olderThan(back->count, back->unit), q + back->length - i};
  // Periods are looked for again from just behind the verb, since p may have passed a lead word
  // that belongs to spans and periods have leads of their own.
  const std::size_t after = i + n;
  if (is(after, "since")) {
    if (const auto found = period(after + 1, true)) {
      return Age{SearchAge::notAfter(found->value), after + 1 + found->length - i};
    }
  }
  const std::size_t s = in(after, QV::negatedPeriodLeads()) ? after + 1 : after;
  if (const auto found = period(s, true)) return Age{SearchAge::before(found->value), s + found->length - i};
  return std::nullopt;
}

// "older than 2 weeks", "newer than March": a two-word comparison at i, then a span or a
// period.
std::optional<Reading::Phrase<SearchAge>> Reading::comparedAge(std::size_t i, bool older) const {
  using Age = Phrase<SearchAge>;
  // The comparison is taken to be two words long, so a longer pair in the vocabulary would need
  // this offset changed too. Span is tried before period; "older than 3 days ago" fails as a span
  // because of "ago" and is then read as a period.
  if (const auto found = span(i + 2)) {
    return Age{older ? SearchAge::olderThan(found->count, found->unit) : SearchAge::within(found->count, found->unit),
               2 + found->length};
  }
  if (const auto found = period(i + 2, true)) {
    return Age{older ? SearchAge::before(found->value) : SearchAge::after(found->value), 2 + found->length};
  }
  return std::nullopt;
}

// "more than 3 days (old)", "under 2 weeks": a comparator's words and a span; absent
// (the next form is tried) when no span follows.
std::optional<Reading::Phrase<SearchAge>> Reading::comparatorAge(std::size_t i) const {
  for (const auto& row : QV::ageComparators()) {
    if (!words(i, row.words)) continue;
    const auto found = span(i + row.words.size());
    // The first row that matches decides, without trying later rows. Returning nothing here lets
    // age go on to modifiedAge.
    if (!found) return std::nullopt;
    std::size_t length = row.words.size() + found->length;
    if (is(i + length, "old")) ++length;
    return Phrase<SearchAge>{
        row.older ? SearchAge::olderThan(found->count, found->unit) : SearchAge::within(found->count, found->unit),
        length};
  }
  return std::nullopt;
}

// The forms that may open with a verb ("modified", "last changed"): a span, a period
// after a preposition, then a period or a range of them.
std::optional<Reading::Phrase<SearchAge>> Reading::modifiedAge(std::size_t i) const {
  std::size_t p = i;
  // "last" is skipped only in front of a verb. In "last week" or "last 3 days" it belongs to the
  // time and has to stay for period or spanBack.
  if (is(i, "last") && in(i + 1, QV::verbs())) p = i + 1;
  const bool verbSeen = in(p, QV::verbs());
  if (verbSeen) ++p;
  // Spans go first, then a period with a preposition, then a bare period or range. i is passed
  // along with p so that the verb words count towards the length.
  if (auto made = spanAge(i, p)) return made;
  if (auto made = prepositionAge(i, p)) return made;
  return periodAge(i, p, verbSeen);
}

// "within 2 weeks", "in the last 3 days", "the past month", from p.
std::optional<Reading::Phrase<SearchAge>> Reading::spanAge(std::size_t i, std::size_t p) const {
  using Age = Phrase<SearchAge>;
  if (is(p, "within")) {
    if (const auto found = span(p + 1)) return Age{SearchAge::within(found->count, found->unit), p + 1 + found->length - i};
  }
  const std::size_t q = in(p, QV::spanLeads()) ? p + 1 : p;
  // A bare count such as "3 days" is not enough here: it needs "last", "past" or the "within"
  // handled above.
  if (const auto back = spanBack(q); back && back->back) {
    return Age{SearchAge::within(back->count, back->unit), q + back->length - i};
  }
  return std::nullopt;
}

// "before March", "since last week", "after 2020", from p.
std::optional<Reading::Phrase<SearchAge>> Reading::prepositionAge(std::size_t i, std::size_t p) const {
  const auto* preposition = lookup(p, QV::periodPrepositions());
  if (preposition == nullptr) return std::nullopt;
  const auto found = period(p + 1, true);
  if (!found) return std::nullopt;
  const SearchPeriod& period = found->value;
  // SearchAge starts from the notAfter form, which the last case keeps; the other cases replace
  // it.
  SearchAge made = SearchAge::notAfter(period);
  switch (*preposition) {
    case QV::PeriodPreposition::before: made = SearchAge::before(period); break;
    case QV::PeriodPreposition::since: made = SearchAge::since(period); break;
    case QV::PeriodPreposition::after: made = SearchAge::after(period); break;
    case QV::PeriodPreposition::notAfter: break;
  }
  return Phrase<SearchAge>{made, p + 1 + found->length - i};
}

// "between 2019 and 2021", "March to May 2024", "in 2023", "yesterday", from p. A bare
// month or year counts only where something cues a date.
std::optional<Reading::Phrase<SearchAge>> Reading::periodAge(std::size_t i, std::size_t p, bool verbSeen) const {
  using Age = Phrase<SearchAge>;
  const bool between = is(p, "between");
  const bool preposition = in(p, QV::datePrepositions());
  const std::size_t s = between || preposition ? p + 1 : p;
  // A verb, "between", a preposition or a source directly before the phrase makes it likely that a
  // bare month or year is meant as a date.
  const bool cued = verbSeen || between || preposition || followsSource(i);

  // Without a cue the first month of "March to May 2024" would be refused, although the year at
  // the end shows that a date is meant. The second part must therefore be a month with its year:
  // here it starts at s + 2 with length 2, and the range covers four tokens. "March to May" alone
  // is not read.
  if (!cued) {
    if (const auto* month = lookup(s, QV::months()); month && in(s + 1, QV::monthRangeConnectors())) {
      if (const auto second = period(s + 2, true);
          second && second->value.kind() == SearchPeriod::Case::month && second->value.yearOfMonth()) {
        return Age{SearchAge::between(SearchPeriod::month(*month), second->value), s + 2 + second->length - i};
      }
    }
  }

  const auto first = period(s, cued);
  if (!first) return std::nullopt;
  const std::size_t e = s + first->length;
  if (in(e, between ? QV::betweenConnectors() : QV::rangeConnectors())) {
    // The first period and the connector already mark a date, so the second end may be a bare
    // month or year.
    if (const auto second = period(e + 1, true)) {
      SearchPeriod from = first->value;
      SearchPeriod to = second->value;
      // Two years in the wrong order are swapped, so "between 2021 and 2019" gives 2019 to 2021.
      // Other periods keep the order in which they were written.
      if (from.kind() == SearchPeriod::Case::year && to.kind() == SearchPeriod::Case::year && to.value() < from.value()) {
        std::swap(from, to);
      }
      return Age{SearchAge::between(from, to), e + 1 + second->length - i};
    }
  }
  // "between" needs both ends. Otherwise the first period stands alone, and e leaves out a
  // connector that led nowhere, so read meets that word next.
  if (between) return std::nullopt;
  return Age{SearchAge::during(first->value), e - i};
}

}  // namespace DiskScanKit
