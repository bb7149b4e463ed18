#pragma once
// Reads a search typed in plain English ("large pdfs from gmail older than 3 months")
// into a ParsedSearch: kind, size bounds, age, sort order, source and the name words.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "diskscan/ParsedSearch.h"
#include "platform/Calendar.h"
#include "platform/Date.h"

namespace DiskScanKit {

/// The decimal separator of the caller's locale is all that the parser reads of it.
struct SearchLocale {
  /// The locale's decimal separator; absent when the locale has none.
  std::optional<std::string> decimalSeparator = ".";

  /// The separator of an ICU locale name ("de_DE" gives ",").
  static SearchLocale named(const std::string& identifier);
};

/// A plain value: `parse` is a pure function of `now`, `calendar`, `locale` and the text,
/// and may run on several threads at once. The word tables are built once, on first use.
class SearchQueryParser {
 public:
  /// One word of a query, as the tokenizer cuts it.
  struct Token {
    /// The word as typed (for an address, its host; without trailing commas and semicolons).
    std::string typed;
    /// The normalized word that the vocabulary is matched with; for an address, the host.
    std::string word;
    TextRange range;
    /// The word stood between quote marks.
    bool quoted = false;
    /// The host of a link or bare address written outside quote marks.
    bool address = false;

    bool operator==(const Token&) const = default;
  };

  /// What a word without a scheme is, when it is more than an ordinary word.
  struct BareAddress {
    enum class Case { host, noHost };
    Case kind = Case::host;
    /// The host of `host`; empty for `noHost`.
    std::string host;

    static BareAddress hostNamed(std::string host) { return {Case::host, std::move(host)}; }
    static BareAddress noHost() { return {Case::noHost, {}}; }
    bool operator==(const BareAddress&) const = default;
  };

  /// The phrase rules, in the order they are tried at each word.
  enum class Rule { size, age, source, kind, sort };
  /// Which size bound a comparator sets.
  enum class Bound { lower, upper };

  /// The number of characters (grapheme clusters) of a query that is read.
  static constexpr std::int64_t maximumLength = 512;
  /// Queries longer than this many bytes are read only up to it (at a character
  /// boundary), whatever their character count, so that one pathological character
  /// cannot make the parser walk megabytes.
  static constexpr std::size_t maximumBytes = 8 * 1024;

  /// Words that open a request ("show", "find", ...), for callers.
  static const std::unordered_set<std::string>& requestWords();
  /// The display names of the known sources, in a fixed order, for callers.
  static const std::vector<std::string>& sourceNames();
  /// The four characters that open and close a quoted phrase.
  static const std::vector<std::string>& quoteMarks();

  /// Keeps `now` and `locale` and takes the search calendar of `calendar`.
  SearchQueryParser(Platform::Date now, const Platform::Calendar& calendar, SearchLocale locale = {});

  Platform::Date now;
  /// The Gregorian search calendar (see gregorianForSearch).
  Platform::Calendar calendar;
  SearchLocale locale;

  /// Reads `text`. Never fails.
  ParsedSearch parse(std::string_view text) const;

  // --- Tokens -----------------------------------------------------------------------

  /// The tokens of `text` in order, read up to the byte position `upTo` (a character
  /// boundary; the whole text when absent).
  static std::vector<Token> tokens(std::string_view text, std::optional<std::size_t> upTo = std::nullopt);
  /// Lower-cased, with U+2019 made an apostrophe, opening brackets and trailing
  /// punctuation dropped, and one trailing period dropped.
  static std::string normalized(std::string_view word);

  // --- Addresses and hosts ------------------------------------------------------------

  /// The lower-cased host of a link with an http, https, ftp or ftps scheme; absent otherwise.
  static std::optional<std::string> addressHost(std::string_view word);
  /// What a word without a scheme is: an address with a host, an address with user
  /// information but no valid host, or (absent) an ordinary word. Its first segment (up
  /// to "/", "?" or "#", after leading slashes) must be a host by the link rules and,
  /// unless user information or a port comes with it, one that a plain word would be
  /// taken for too: localhost, an IPv4 address or a `host`. So "github.com/me/repo" and
  /// "example.com?q=1" are addresses, while paths ("notes.md/readme", "Tool.app/Contents"),
  /// names under unknown domains ("example.foo/x") or with an underscore ("ex_ample.com/x")
  /// and file names before a question mark or a fragment ("budget.xlsx?") are words; the
  /// tokens of the last keep only the file name.
  static std::optional<BareAddress> bareAddress(std::string_view word);
  /// The host of an authority (host and optional port), or absent.
  static std::optional<std::string> linkHost(std::string_view authority, bool signedIn);
  /// Four dot-separated decimal numbers below 256.
  static bool isIPv4(std::string_view host);
  /// `word` itself when it is a host name under a known top-level domain.
  static std::optional<std::string> host(std::string_view word);
  /// `text` with its links and addresses replaced by their hosts.
  static std::string withoutAddresses(std::string_view text);

  // --- Numbers --------------------------------------------------------------------------

  /// A number written with the decimal separator `decimal` ('.' or ','), or absent.
  static std::optional<double> number(std::string_view text, char decimal);
  /// `value` times `multiplier`, rounded; absent unless at least 1 and below 9e18.
  static std::optional<std::int64_t> bytes(double value, double multiplier);
  /// A size glued to its unit ("5gb", "10k+").
  struct GluedSize {
    std::int64_t bytes;
    double multiplier;
    bool plus;
  };
  static std::optional<GluedSize> gluedSize(std::string_view word, char decimal);
  /// A count word ("three") or a number from 1 to 100,000.
  static std::optional<std::int64_t> count(std::string_view word);

  /// The state of one reading; defined and used only inside the parser.
  struct Reading;
};

}  // namespace DiskScanKit
