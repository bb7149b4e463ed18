#pragma once
// The parts of a URL as RFC 3986 splits them; stands in for Foundation's URLComponents
// for the pieces that the query parser reads (scheme and percent-encoded host).
#include <optional>
#include <string>
#include <string_view>

namespace Platform {

struct URLComponents {
  /// The scheme as written, absent when the text has none.
  std::optional<std::string> scheme;
  /// The host as written (percent escapes kept, IPv6 brackets kept); absent without an
  /// authority. May be empty ("file:///x").
  std::optional<std::string> encodedHost;

  /// Splits `text`, or answers absent when it is no valid URL reference: a byte outside
  /// the characters a URL may hold, a "%" not followed by two hex digits, a malformed
  /// scheme, brackets outside the host, or a port that is not all digits.
  static std::optional<URLComponents> parse(std::string_view text);
};

}  // namespace Platform
