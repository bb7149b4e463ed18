#pragma once
// Characters (extended grapheme clusters) of query text, and the Unicode properties the
// query parser tests them for. Break iterators are kept one per thread.
#include <cstddef>
#include <string_view>
#include <vector>

namespace DiskScanKit::QueryText {

/// The byte offsets at which the characters of `text` start, followed by `text.size()`.
std::vector<std::size_t> characterBounds(std::string_view text);

/// The character is white space (its first scalar has Unicode's White_Space property).
bool isWhiteSpace(std::string_view character);

/// Some character of `text` is a letter or a number (first scalar Alphabetic, or with a
/// numeric type), in any script.
bool hasLetterOrNumber(std::string_view text);

/// The character is one of the four quote marks that open and close a quoted phrase.
bool isQuoteMark(std::string_view character);

/// `text` split at every `separator`, empty pieces kept.
std::vector<std::string_view> splitKeepingEmpty(std::string_view text, char separator);

}  // namespace DiskScanKit::QueryText
