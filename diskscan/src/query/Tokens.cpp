// Cutting query text into tokens: quoted phrases, links reduced to hosts, normalized words.
#include <string>

#include "query/Addresses.h"
#include "query/Text.h"
#include "diskscan/SearchQueryParser.h"
#include "platform/UnicodeText.h"

namespace DiskScanKit {

namespace {

// The characters of a text and their byte offsets.
struct Characters {
  // Only a view: the text must outlive this object and every slice taken from it.
  std::string_view text;
  std::vector<std::size_t> bounds;

  explicit Characters(std::string_view text) : text(text), bounds(QueryText::characterBounds(text)) {}
  // characterBounds() returns at least one offset, so this cannot wrap below zero; empty text has
  // {0} and counts 0.
  std::size_t count() const { return bounds.size() - 1; }
  std::string_view at(std::size_t i) const { return text.substr(bounds[i], bounds[i + 1] - bounds[i]); }
  std::string_view slice(std::size_t from, std::size_t to) const {
    return text.substr(bounds[from], bounds[to] - bounds[from]);
  }
};

bool isTrailingPunctuation(std::string_view c) {
  return c == "," || c == ";" || c == ":" || c == "!" || c == "?" || c == ")";
}

using Token = SearchQueryParser::Token;

// The last flag is set only for a host typed outside quotes; ordinary words pass false there.
Token hostToken(std::string host, TextRange range, bool quoted) {
  return Token{host, host, range, quoted, !quoted};
}

// What a word becomes: dropped (a link or address without a valid host), a host, or an
// ordinary word, which is the word itself or the file name it holds before "?" or "#".
struct ReadWord {
  bool dropped = false;
  std::optional<std::string> host;
  std::optional<std::string_view> name;
};

// Anything with "://" is settled by addressHost() alone. Other words go to QueryAddresses::read(),
// and without an address there they stay words, perhaps with a shorter name. That name is a view,
// which tokens() copies into its token.
ReadWord readWord(std::string_view bare) {
  if (bare.find("://") != std::string_view::npos) {
    auto host = SearchQueryParser::addressHost(bare);
    // Braced values are evaluated left to right, so `!host` is read before the host is moved out.
    return {!host, std::move(host), std::nullopt};
  }
  auto [address, name] = QueryAddresses::read(bare);
  if (!address) return {false, std::nullopt, name};
  if (address->kind == SearchQueryParser::BareAddress::Case::noHost) return {true, std::nullopt, std::nullopt};
  return {false, std::move(address->host), std::nullopt};
}

}  // namespace

const std::vector<std::string>& SearchQueryParser::quoteMarks() {
  static const std::vector<std::string> marks = {"\"", "\u201C", "\u201D", "\u201E"};
  return marks;
}

// Gives the form that the word tables are compared with: lower case, straight apostrophes, no
// opening brackets in front and no punctuation behind. "(Photos.)," loses "(", then "," and ")",
// then the full stop, and becomes "photos".
std::string SearchQueryParser::normalized(std::string_view word) {
  const std::string lowered = Platform::lowercased(word);
  std::string lower;
  lower.reserve(lowered.size());
  constexpr std::string_view rightQuote = "\u2019";
  for (std::size_t at = 0; at < lowered.size();) {
    // Comparing at any byte is sound, as a UTF-8 sequence cannot match from the middle of another
    // character.
    if (std::string_view(lowered).substr(at, rightQuote.size()) == rightQuote) {
      lower += '\'';
      at += rightQuote.size();
    } else {
      lower += lowered[at++];
    }
  }
  // Characters are cut only now because lowercasing and the replaced quotes can change byte
  // lengths.
  const Characters characters(lower);
  std::size_t first = 0;
  std::size_t last = characters.count();
  while (first < last && characters.at(first) == "(") ++first;
  while (last > first && isTrailingPunctuation(characters.at(last - 1))) --last;
  // One full stop goes, but a lone "." stays, and so does the last one of a word that starts with
  // a dot, such as ".a.".
  if (last - first >= 2 && characters.at(last - 1) == "." && characters.at(first) != ".") --last;
  return std::string(characters.slice(first, last));
}

std::vector<SearchQueryParser::Token> SearchQueryParser::tokens(std::string_view text, std::optional<std::size_t> upTo) {
  // The text is cut at its front only, so token ranges remain valid byte offsets into the full
  // `text`.
  const Characters characters(text.substr(0, std::min(upTo.value_or(text.size()), text.size())));
  const std::size_t end = characters.count();
  const auto& bounds = characters.bounds;
  std::vector<Token> found;

  std::size_t p = 0;
  while (p < end) {
    const std::string_view c = characters.at(p);
    if (QueryText::isWhiteSpace(c)) {
      ++p;
      continue;
    }
    // A mark opens a phrase only where a token would start; in `19"` it is part of the word. Any
    // of the marks closes the phrase, and without one it runs to the end.
    if (QueryText::isQuoteMark(c)) {
      const std::size_t open = p;
      std::size_t close = p + 1;
      while (close < end && !QueryText::isQuoteMark(characters.at(close))) ++close;
      const std::size_t phraseEnd = close < end ? close + 1 : end;
      bool firstWord = true;
      for (std::size_t w = open + 1; w < close;) {
        if (QueryText::isWhiteSpace(characters.at(w))) {
          ++w;
          continue;
        }
        std::size_t wordEnd = w;
        while (wordEnd < close && !QueryText::isWhiteSpace(characters.at(wordEnd))) ++wordEnd;
        // The first and last words' ranges take in the quote marks: `"big cat"` gives {0, 4} and
        // {5, 9}.
        TextRange range{bounds[firstWord ? open : w], bounds[wordEnd]};
        firstWord = false;
        const std::string_view word = characters.slice(w, wordEnd);
        bool last = true;
        for (std::size_t rest = wordEnd; rest < close; ++rest) {
          if (!QueryText::isWhiteSpace(characters.at(rest))) {
            last = false;
            break;
          }
        }
        // The last word also covers white space before the closing mark.
        if (last) range.end = bounds[phraseEnd];
        const ReadWord read = readWord(word);
        if (read.host) {
          found.push_back(hostToken(*read.host, range, true));
        } else if (!read.dropped) {
          const std::string_view typed = read.name.value_or(word);
          found.push_back(Token{std::string(typed), normalized(typed), range, true, false});
        }
        w = wordEnd;
      }
      p = phraseEnd;
      continue;
    }
    std::size_t wordEnd = p;
    while (wordEnd < end && !QueryText::isWhiteSpace(characters.at(wordEnd))) ++wordEnd;
    // Commas and semicolons are cut before the word is read as an address, while the range still
    // covers them. A lone "," is kept.
    std::size_t bareEnd = wordEnd;
    if (wordEnd - p >= 2) {
      while (bareEnd > p && (characters.at(bareEnd - 1) == "," || characters.at(bareEnd - 1) == ";")) --bareEnd;
    }
    const std::string_view word = characters.slice(p, wordEnd);
    const std::string_view bare = characters.slice(p, bareEnd);
    const TextRange range{bounds[p], bounds[wordEnd]};
    const ReadWord read = readWord(bare);
    if (read.host) {
      found.push_back(hostToken(*read.host, range, false));
    } else if (read.name) {
      found.push_back(Token{std::string(*read.name), normalized(*read.name), range, false, false});
    } else if (!read.dropped) {
      // For ",," nothing is left in `bare`, so the token shows the typed marks, though its
      // normalized form is empty.
      found.push_back(Token{std::string(bare.empty() ? word : bare), normalized(word), range, false, false});
    }
    p = wordEnd;
  }
  return found;
}

}  // namespace DiskScanKit
