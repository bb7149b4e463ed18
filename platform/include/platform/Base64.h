#pragma once
// Standard Base64 (RFC 4648, with "=" padding, no line breaks), as Foundation's
// Data.base64EncodedString() writes it and Data(base64Encoded:) reads it.
#include <optional>
#include <string>
#include <string_view>

namespace Platform::Base64 {

/// The Base64 text of `bytes`.
std::string encode(std::string_view bytes);

/// The bytes of `text`; absent when it is not padded Base64 of the standard alphabet
/// (whitespace, a length that is not a multiple of four, or stray characters).
std::optional<std::string> decode(std::string_view text);

}  // namespace Platform::Base64
