// The end of a reading: decisions that need the whole query in view, then the labelled
// parts and the name words. Also the parser's entry point.
#include <algorithm>

#include <unicode/dcfmtsym.h>
#include <unicode/locid.h>

#include "query/Reading.h"
#include "query/Text.h"
#include "diskscan/SearchCalendar.h"

namespace DiskScanKit {

namespace QV = QueryVocabulary;
using Reading = SearchQueryParser::Reading;

// Settles what the left-to-right pass left open and assembles the result. parse limits the text,
// splits it into tokens, runs read and finish on one Reading and moves its found out. finish can
// hand the words of an understood phrase back to the name, which takes three steps kept together:
// the roles, the entry in understood and the value in found. Its later decisions test what the
// earlier ones left behind, so their order matters, and buildParts runs once the roles are final.
bool Reading::isPlainName(std::size_t i) const {
  if (i >= tokens.size() || roles[i] != Role::name) return false;
  const std::string& typed = tokens[i].typed;
  if (typed.starts_with('.') && QueryText::characterBounds(typed).size() > 2) return false;
  return tokens[i].quoted || !QV::nameFiller().contains(tokens[i].word);
}

// Changes the roles alone. The caller must also remove the entry and reset the value, or
// buildParts would label the same words twice.
void Reading::giveBack(Span span) {
  for (std::size_t k = span.begin; k < span.end; ++k) roles[k] = Role::name;
}

// Drops all entries of the role at once, which is why the callers that undo an age first check
// that there is just one.
void Reading::remove(Role role) {
  std::erase_if(understood, [role](const Entry& entry) { return entry.role == role; });
}

const Reading::Entry* Reading::first(Role role) const {
  for (const auto& entry : understood) {
    if (entry.role == role) return &entry;
  }
  return nullptr;
}

std::size_t Reading::entries(Role role) const {
  return static_cast<std::size_t>(
      std::count_if(understood.begin(), understood.end(), [role](const Entry& entry) { return entry.role == role; }));
}

bool Reading::anyName() const { return std::find(roles.begin(), roles.end(), Role::name) != roles.end(); }

void Reading::finish() {
  // Filler at the end of the query gets its role first, because the decisions below look at roles.
  for (const std::size_t k : pending) roles[k] = pendingRole(k);
  pending.clear();

  if (doubtfulPlace) {
    bool downloads = false;
    for (const auto& token : tokens) downloads = downloads || (!token.quoted && QV::downloadWords().contains(token.word));
    // A doubtful place stays a source if the query asks for a kind other than folders, or has an
    // unquoted download word. Otherwise lead and place both become name words, and placeInName
    // records the place that was set aside.
    const bool keep = (found.kind && *found.kind != SearchKind::folders) || downloads;
    if (!keep) {
      giveBack({doubtfulPlace->lead.begin, doubtfulPlace->place.end});
      remove(Role::source);
      found.source.reset();
      found.placeInName = ParsedPlace{doubtfulPlace->name, range(doubtfulPlace->lead)};
      // A bare month or year that counted as a date only through this source goes back to the name
      // with it. With several ages this is skipped, since found.age holds them combined.
      if (placeCuedAge && entries(Role::age) == 1) {
        giveBack(*placeCuedAge);
        remove(Role::age);
        found.age.reset();
      }
    }
  }

  // Runs after the doubtful source is settled: if a source remains, download words say nothing
  // more about the name and become filler.
  if (found.source) {
    for (std::size_t k = 0; k < tokens.size(); ++k) {
      if (!tokens[k].quoted && roles[k] == Role::name && QV::downloadWords().contains(tokens[k].word)) {
        roles[k] = Role::filler;
      }
    }
  }

  const auto sizesSourceAgeAbsent = [&] {
    return !found.minimumBytes && !found.maximumBytes && !found.source && !found.age;
  };
  // With no size, source or age to support it, a kind word directly before a plain name is taken
  // as part of that name.
  if (sizesSourceAgeAbsent()) {
    if (const Entry* kind = first(Role::kind); kind && isPlainName(kind->words.end)) {
      giveBack(kind->words);
      remove(Role::kind);
      found.kind.reset();
    }
  }
  // A lone "today" or "yesterday" directly before a plain name is more likely part of a title, as
  // in "today show". A lead-in, a longer phrase or a second age keeps it a date.
  if (const Entry* day = first(Role::age);
      day && day->words.size() == 1 && !day->leadIn &&
      (tokens[day->words.begin].word == "today" || tokens[day->words.begin].word == "yesterday") &&
      isPlainName(day->words.end) && entries(Role::age) == 1) {
    giveBack(day->words);
    remove(Role::age);
    found.age.reset();
  }
  // Tested after kind and age, because a phrase given back above can leave the sort word as the
  // last one standing.
  if (sizesSourceAgeAbsent() && !found.kind) {
    if (const Entry* sort = first(Role::sort); sort && isPlainName(sort->words.end)) {
      giveBack(sort->words);
      remove(Role::sort);
      found.sort.reset();
    }
  }

  // Filler inside the name is dropped only if a plain name word remains; otherwise the name would
  // end up empty.
  bool plainName = false;
  for (std::size_t k = 0; k < tokens.size() && !plainName; ++k) plainName = isPlainName(k);
  if (plainName) {
    for (std::size_t k = 0; k < tokens.size(); ++k) {
      if (!tokens[k].quoted && roles[k] == Role::name && QV::nameFiller().contains(tokens[k].word)) {
        roles[k] = Role::filler;
      }
    }
  }

  if (sizesSourceAgeAbsent() && !found.kind && found.sort && !anyName() && !understood.empty()) {
    // Copied, not referenced, because remove erases the entry while its spans are still needed. A
    // query of nothing but a sort word is searched as a name, lead-in included.
    const Entry sort = *first(Role::sort);
    giveBack(sort.words);
    if (sort.leadIn) giveBack(*sort.leadIn);
    remove(Role::sort);
    found.sort.reset();
  }

  // A query made up of filler alone is searched for as typed, so that it does not come out empty.
  if (understood.empty() && !anyName()) {
    for (auto& role : roles) {
      if (role == Role::filler) role = Role::name;
    }
  }

  buildParts();
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    if (roles[k] == Role::name) found.nameWords.push_back(tokens[k].typed);
  }
}

void Reading::buildParts() {
  const auto slice = [this](TextRange r) { return std::string(text.substr(r.start, r.end - r.start)); };
  std::vector<ParsedPart> parts;
  for (const auto& entry : understood) {
    const TextRange r = range(entry.words);
    parts.push_back({entry.role, slice(r), r,
                     entry.leadIn ? std::optional(range(*entry.leadIn)) : std::nullopt, {}});
  }
  for (std::size_t k = 0; k < tokens.size();) {
    // A token without a role belongs to an understood phrase, whose part was added above.
    if (!roles[k]) {
      ++k;
      continue;
    }
    const Role role = *roles[k];
    // Neighbouring tokens of the same role form one part, and its slice of the text includes
    // whatever stands between them.
    std::size_t end = k + 1;
    while (end < tokens.size() && roles[end] == role) ++end;
    const TextRange r = range({k, end});
    ParsedPart part{role, slice(r), r, std::nullopt, {}};
    if (role == Role::name) {
      for (std::size_t w = k; w < end; ++w) part.words.push_back({tokens[w].typed, tokens[w].quoted});
      // The words before the first name are attached only to the run that starts right behind
      // them.
      if (leading && leading->end == k) part.leadIn = range(*leading);
    }
    parts.push_back(std::move(part));
    k = end;
  }
  // The sort must be stable: a size range gives two parts with the same start, and the minimum has
  // to stay before the maximum.
  std::stable_sort(parts.begin(), parts.end(),
                   [](const ParsedPart& a, const ParsedPart& b) { return a.range.start < b.range.start; });
  found.parts = std::move(parts);
}

SearchLocale SearchLocale::named(const std::string& identifier) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::DecimalFormatSymbols symbols(icu::Locale(identifier.c_str()), status);
  // If ICU cannot supply the symbols, the default locale settings are used instead of an error.
  if (U_FAILURE(status)) return {};
  std::string separator;
  symbols.getConstSymbol(icu::DecimalFormatSymbols::kDecimalSeparatorSymbol).toUTF8String(separator);
  if (separator.empty()) return SearchLocale{std::nullopt};
  return SearchLocale{separator};
}

SearchQueryParser::SearchQueryParser(Platform::Date now, const Platform::Calendar& calendar, SearchLocale locale)
    : now(now), calendar(gregorianForSearch(calendar)), locale(std::move(locale)) {}

ParsedSearch SearchQueryParser::parse(std::string_view text) const {
  // Only the first `maximumBytes` are looked at, ending on a whole scalar.
  std::size_t viewed = std::min(text.size(), maximumBytes);
  while (viewed < text.size() && viewed > 0 && (static_cast<unsigned char>(text[viewed]) & 0xC0) == 0x80) --viewed;
  std::vector<std::size_t> bounds = QueryText::characterBounds(text.substr(0, viewed));
  // A character cut by the byte cap might go on past it: it is not read.
  if (viewed < text.size() && bounds.size() > 1) bounds.pop_back();

  // bounds holds one position more than there are characters, as it includes the end.
  const std::size_t characters = bounds.size() - 1;
  const bool cut = viewed < text.size() || characters > static_cast<std::size_t>(maximumLength);
  std::optional<std::size_t> upTo;
  if (cut) {
    const std::size_t limit = std::min(characters, static_cast<std::size_t>(maximumLength));
    upTo = bounds[limit];
    // Steps back to the last white space so that half a word is not read. With a limit of 5, "ab
    // cdef" is cut at offset 2 and just "ab" is read. If there is no white space, the cut stays at
    // the limit.
    for (std::size_t k = limit; k > 0; --k) {
      if (QueryText::isWhiteSpace(text.substr(bounds[k - 1], bounds[k] - bounds[k - 1]))) {
        upTo = bounds[k - 1];
        break;
      }
    }
  }
  Reading reading(*this, text, tokens(text, upTo));
  reading.read();
  reading.finish();
  reading.found.truncated = cut;
  // found is a member of a local object, so without the move it would be copied on return.
  return std::move(reading.found);
}

}  // namespace DiskScanKit
