// Links and bare web addresses in query text, reduced to their host names.
#include <cctype>
#include <string>
#include <unordered_set>

#include "query/Addresses.h"
#include "query/Text.h"
#include "diskscan/SearchQueryParser.h"
#include "platform/URLComponents.h"
#include "platform/UnicodeText.h"

namespace DiskScanKit {

namespace {

using Set = std::unordered_set<std::string>;

// Consulted by host() alone, with the last label exactly as written, so a caller that wants "COM"
// to match has to lowercase first. Words with a scheme, a sign-in or a port are accepted without
// it.
const Set& topLevelDomains() {
  static const Set domains = {
      "com",   "org",    "net",    "edu",     "gov",      "mil",     "int",       "info",     "biz",  "io",
      "ai",    "app",    "dev",    "co",      "me",       "tv",      "fm",        "ly",       "gg",   "to",
      "so",    "sh",     "cc",     "gl",      "ws",       "xyz",     "online",    "site",     "tech", "store",
      "shop",  "cloud",  "page",   "blog",    "news",     "live",    "studio",    "design",   "art",  "link",
      "one",   "pro",    "top",    "club",    "space",    "website", "digital",   "media",    "world", "today",
      "life",  "email",  "chat",   "video",   "music",    "games",   "academy",   "agency",   "company", "network",
      "systems", "solutions", "software", "tools", "works", "zone", "eu", "us",   "uk",   "ca",
      "au",    "nz",     "ie",     "de",      "fr",       "es",      "it",        "nl",       "be",   "ch",
      "at",    "se",     "no",     "dk",      "fi",       "is",      "pl",        "cz",       "sk",   "pt",
      "gr",    "ro",     "hu",     "bg",      "hr",       "si",      "rs",        "ba",       "ee",   "lv",
      "lt",    "lu",     "li",     "mt",      "cy",       "ua",      "by",        "ru",       "kz",   "ge",
      "am",    "az",     "md",     "tr",      "il",       "ae",      "sa",        "qa",       "kw",   "eg",
      "ma",    "tn",     "ng",     "ke",      "za",       "gh",      "in",        "pk",       "bd",   "lk",
      "np",    "cn",     "hk",     "tw",      "jp",       "kr",      "sg",        "my",       "id",   "th",
      "vn",    "ph",     "mx",     "br",      "ar",       "cl",      "pe",        "uy",       "ve",   "ec",
  };
  return domains;
}

// Top-level domains that are also common file extensions.
const Set& fileLikeDomains() {
  // Each entry also has to stand in topLevelDomains(), because host() looks here only after that
  // set has matched.
  static const Set domains = {"app", "md", "sh"};
  return domains;
}

// Services that publish their customers' web apps on subdomains of their own domain.
const Set& namedHosts() {
  // Compared with the last two labels joined by a dot, so entries need exactly two labels.
  static const Set hosts = {"vercel.app", "netlify.app", "web.app", "streamlit.app", "replit.app"};
  return hosts;
}

const Set& linkSchemes() {
  static const Set schemes = {"http", "https", "ftp", "ftps"};
  return schemes;
}

// Bytes of a non-ASCII character, which may be negative as char, fall outside both ranges.
bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

std::string asciiLowercased(std::string_view text) {
  std::string lower(text);
  // std::tolower is undefined for negative values other than EOF, hence the cast before the call.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// A final dot would otherwise leave an empty last label, which the label checks refuse. A host of
// dots alone becomes empty, so callers test for that afterwards.
void dropTrailingDots(std::string& host) {
  while (!host.empty() && host.back() == '.') host.pop_back();
}

}  // namespace

// Accepts exactly four dot-separated numbers of one to three digits, each at most 255; leading
// zeros pass.
bool SearchQueryParser::isIPv4(std::string_view host) {
  const auto pieces = QueryText::splitKeepingEmpty(host, '.');
  if (pieces.size() != 4) return false;
  for (const auto piece : pieces) {
    // Three digits at most also keep `value` below 1000, so it cannot overflow.
    if (piece.empty() || piece.size() > 3) return false;
    int value = 0;
    for (const char c : piece) {
      if (!isAsciiDigit(c)) return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
  }
  return true;
}

// Splits off the port, lowercases the host and checks its shape only. Whether the ending is a
// known domain is left to read(), which needs the host of "budget.xlsx?" to get this far before it
// can tell a file name.
std::optional<std::string> SearchQueryParser::linkHost(std::string_view authority, bool signedIn) {
  std::string_view hostPart = authority;
  std::string_view port;
  const bool bracketed = authority.starts_with('[');
  if (bracketed) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:8080" the bracket closes at 4, so the host is "::1" and the port "8080".
    hostPart = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    // Splits at the first colon, so "a:b:80" leaves "b:80" as the port and fails the digit check.
    hostPart = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  // Only length and digits are checked, and an empty port passes.
  if (port.size() > 5) return std::nullopt;
  for (const char c : port) {
    if (!isAsciiDigit(c)) return std::nullopt;
  }

  std::string host = Platform::lowercased(hostPart);
  dropTrailingDots(host);
  // The bounds hold one offset more than there are characters, hence the subtraction.
  if (host.empty() || QueryText::characterBounds(host).size() - 1 > 253) return std::nullopt;

  if (bracketed) {
    // Brackets are for IPv6 only: "[example.com]" has no colon and is refused.
    if (host.find(':') == std::string::npos) return std::nullopt;
    for (const char c : host) {
      if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != ':' && c != '.' && c != '%') return std::nullopt;
    }
    return host;
  }
  // Has to come before the label rules, which would refuse both: "localhost" is a single label and
  // an IPv4 address ends in a label without letters.
  if (host == "localhost" || isIPv4(host)) return host;

  const auto labels = QueryText::splitKeepingEmpty(host, '.');
  for (const auto label : labels) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return std::nullopt;
    for (const char c : label) {
      if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '-' && c != '_') return std::nullopt;
    }
  }
  if (labels.size() == 1) {
    // A single label such as "nas" counts as a host only when a sign-in or a port marks it as one,
    // as in "nas:8080".
    if (signedIn || !port.empty()) return host;
    return std::nullopt;
  }
  for (const char c : labels.back()) {
    if (isAsciiLetter(c)) return host;
  }
  return std::nullopt;
}

// Handles words with a scheme. Gives nothing for an unlisted scheme or an unusable host, and
// withoutAddresses() then drops the address altogether.
std::optional<std::string> SearchQueryParser::addressHost(std::string_view word) {
  if (word.find("://") == std::string_view::npos) return std::nullopt;
  const auto url = Platform::URLComponents::parse(word);
  if (!url || !url->scheme || !linkSchemes().contains(asciiLowercased(*url->scheme))) return std::nullopt;
  if (!url->encodedHost) return std::nullopt;
  std::string host = asciiLowercased(*url->encodedHost);
  // Strips the IPv6 brackets so that the result has the same form as linkHost() gives.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  dropTrailingDots(host);
  if (host.empty() || host.size() > 253) return std::nullopt;
  for (const char c : host) {
    // "%" is not allowed, so a host that still holds a percent escape is refused.
    if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '.' && c != '-' && c != '_' && c != ':') return std::nullopt;
  }
  return host;
}

// Cuts the word at its first "/", "?" or "#", takes the host from what precedes it, and then
// decides between an address, a file name and an ordinary word.
QueryAddresses::BareWord QueryAddresses::read(std::string_view word) {
  using BareAddress = SearchQueryParser::BareAddress;
  std::string_view rest = word;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  const std::size_t cut = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, cut);
  if (cut == std::string_view::npos) {
    const std::size_t at = rest.rfind('@');
    if (at == std::string_view::npos || rest.substr(0, at).find(':') == std::string_view::npos) return {};
  }
  std::string_view hostPart = authority;
  bool signedIn = false;
  // The last "@" ends the sign-in, so a password that contains "@" does not leak into the host.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    hostPart = authority.substr(at + 1);
    signedIn = true;
  }
  auto found = SearchQueryParser::linkHost(hostPart, signedIn);
  // A sign-in makes the word an address even when its host is unusable, so it is reported as one
  // without a host instead of staying in the text.
  if (!found) return {signedIn ? std::optional(BareAddress::noHost()) : std::nullopt, std::nullopt};
  const bool hasPort = hostPart.find(':') != std::string_view::npos;
  // The known-domain test in host() decides only where nothing else marks the word as an address.
  if (signedIn || hasPort || *found == "localhost" || SearchQueryParser::isIPv4(*found) ||
      SearchQueryParser::host(*found)) {
    return {BareAddress::hostNamed(std::move(*found)), std::nullopt};
  }
  // The form of an address without a host that a plain word would be taken for: a path
  // ("notes.md/readme") or a file name before a question or a fragment ("budget.xlsx?").
  if (cut == std::string_view::npos || rest[cut] == '/') return {};
  // The name is a view into the caller's word and must not outlive it.
  return {std::nullopt, authority};
}

std::optional<SearchQueryParser::BareAddress> SearchQueryParser::bareAddress(std::string_view word) {
  return QueryAddresses::read(word).address;
}

// Recognises a plain dotted name by its ending, without lowercasing it.
std::optional<std::string> SearchQueryParser::host(std::string_view word) {
  if (word.size() > 253) return std::nullopt;
  for (const char c : word) {
    if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '.' && c != '-') return std::nullopt;
  }
  const auto labels = QueryText::splitKeepingEmpty(word, '.');
  if (labels.size() < 2) return std::nullopt;
  for (const auto label : labels) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return std::nullopt;
  }
  const std::string last(labels.back());
  if (!topLevelDomains().contains(last)) return std::nullopt;
  if (fileLikeDomains().contains(last)) {
    // Two labels with such an ending read as a file: "notes.md" or "setup.sh".
    if (labels.size() == 2) return std::nullopt;
    if (labels.front() == "www") return std::string(word);
    // "shop.vercel.app" gives "vercel.app" and passes; "my.notes.md" gives "notes.md" and does
    // not.
    const std::string lastTwo = std::string(labels[labels.size() - 2]) + "." + last;
    if (!namedHosts().contains(lastTwo)) return std::nullopt;
  }
  return std::string(word);
}

std::string SearchQueryParser::withoutAddresses(std::string_view text) {
  // Each form of address needs one of these characters, "://" included, so other text can return
  // at once.
  if (text.find_first_of("/?#@") == std::string_view::npos) return std::string(text);
  const auto bounds = QueryText::characterBounds(text);
  // Reads the bound after `i`, so `i` must stay below `count`.
  const auto character = [&](std::size_t i) { return text.substr(bounds[i], bounds[i + 1] - bounds[i]); };
  const std::size_t count = bounds.size() - 1;

  bool changed = false;
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < count) {
    if (QueryText::isWhiteSpace(character(i))) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    std::size_t end = i;
    while (end < count && !QueryText::isWhiteSpace(character(end))) ++end;
    i = end;
    std::size_t leadEnd = start;
    while (leadEnd < end && QueryText::isQuoteMark(character(leadEnd))) ++leadEnd;
    std::size_t trailStart = end;
    // Stopping at `leadEnd` keeps a mark from being counted both as lead and as trail. Commas and
    // semicolons are stripped only at this end.
    while (trailStart > leadEnd) {
      const auto c = character(trailStart - 1);
      if (!QueryText::isQuoteMark(c) && c != "," && c != ";") break;
      --trailStart;
    }
    const std::string_view word = text.substr(bounds[start], bounds[end] - bounds[start]);
    // Nothing but marks: there is no core to read, so the word is kept as it is.
    if (leadEnd == trailStart) {
      words.emplace_back(word);
      continue;
    }
    const std::string_view lead = text.substr(bounds[start], bounds[leadEnd] - bounds[start]);
    const std::string_view core = text.substr(bounds[leadEnd], bounds[trailStart] - bounds[leadEnd]);
    const std::string_view trail = text.substr(bounds[trailStart], bounds[end] - bounds[trailStart]);
    std::optional<std::string> host;
    if (core.find("://") != std::string_view::npos) {
      host = addressHost(core);
    } else {
      const auto address = bareAddress(core);
      if (!address) {
        words.emplace_back(word);
        continue;
      }
      if (address->kind == BareAddress::Case::host) host = address->host;
    }
    // Set even when no host was found, since the address is then removed from the text.
    changed = true;
    // With marks around it, the word stays as those marks alone, so a quote opened or closed here
    // keeps its partner elsewhere in the text.
    if (!host && lead.empty() && trail.empty()) continue;
    words.push_back(std::string(lead) + host.value_or("") + std::string(trail));
  }
  // Returns the text with its own spacing; once a word has changed, all words are joined by single
  // spaces.
  if (!changed) return std::string(text);
  std::string joined;
  for (std::size_t w = 0; w < words.size(); ++w) {
    if (w > 0) joined += ' ';
    joined += words[w];
  }
  return joined;
}

}  // namespace DiskScanKit
