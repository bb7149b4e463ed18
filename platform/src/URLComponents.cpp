/*
 * Checks the syntax of a URL and keeps its scheme and encoded host. parse first tests the
 * characters and percent escapes of the whole text, then cuts pieces off the front of `rest`:
 * scheme, authority, and what follows. User information, port, path, query and fragment are
 * checked but not stored. Any violation makes the whole result absent.
 */
#include "platform/URLComponents.h"

#include <algorithm>
#include <cctype>

namespace Platform {

namespace {

bool isAllowed(unsigned char c) {
  if (std::isalnum(c)) return true;
  // Brackets and '%' pass here wherever they stand; parse and hasValidEscapes check their places.
  static constexpr std::string_view others = "-._~:/?#[]@!$&'()*+,;=%";
  return c != 0 && others.find(static_cast<char>(c)) != std::string_view::npos;
}

bool hasValidEscapes(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    // Both digits must lie inside the text: "%4" fails because 0 + 2 >= 2, while "%41" passes.
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      return false;
    }
  }
  return true;
}

// True for empty text, so a port may be missing or empty, as in "host:".
bool allDigits(std::string_view text) {
  for (const char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool hasBracket(std::string_view text) { return text.find_first_of("[]") != std::string_view::npos; }

}  // namespace

std::optional<URLComponents> URLComponents::parse(std::string_view text) {
  for (const char c : text) {
    if (!isAllowed(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (!hasValidEscapes(text)) return std::nullopt;

  URLComponents parts;
  std::string_view rest = text;
  const std::size_t colon = rest.find(':');
  // A colon counts only before the first delimiter: "a/b:c" has no scheme. With no delimiter the
  // search gives npos, which is larger than any position.
  if (colon != std::string_view::npos && colon < rest.find_first_of("/?#")) {
    const std::string_view scheme = rest.substr(0, colon);
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) return std::nullopt;
    for (const char c : scheme) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    parts.scheme = std::string(scheme);
    rest.remove_prefix(colon + 1);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, authorityEnd);
    rest.remove_prefix(authorityEnd);
    // The last '@' ends the user information, so "a@b@host" has the host "host".
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      if (hasBracket(authority.substr(0, at))) return std::nullopt;
      authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
      const std::size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      // The brackets stay part of the host, and the colons within are not taken for a port:
      // "[::1]:80" gives "[::1]" and "80".
      host = authority.substr(0, close + 1);
      const std::string_view after = authority.substr(close + 1);
      if (!after.empty() && after.front() != ':') return std::nullopt;
      if (!after.empty()) port = after.substr(1);
      if (hasBracket(host.substr(1, host.size() - 2))) return std::nullopt;
    } else {
      // Splits at the first colon, so "a:b:80" leaves "b:80" as the port, which the digit check
      // refuses.
      if (const std::size_t portColon = authority.find(':'); portColon != std::string_view::npos) {
        host = authority.substr(0, portColon);
        port = authority.substr(portColon + 1);
      }
      if (hasBracket(host)) return std::nullopt;
    }
    if (!allDigits(port)) return std::nullopt;
    parts.encodedHost = std::string(host);
  }
  // Only path, query and fragment are left, and brackets are accepted nowhere but around the host.
  if (hasBracket(rest)) return std::nullopt;
  return parts;
}

}  // namespace Platform
