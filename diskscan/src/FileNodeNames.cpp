#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "diskscan/FileNode.h"

namespace DiskScanKit {
namespace {

bool isASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool isUTF8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t at = 0;
  while (at < length) {
    UChar32 c;
    U8_NEXT(bytes, at, length, c);
    if (c < 0) return false;
  }
  return true;
}

// The text a name is compared by: its NFC form where it is UTF-8, its bytes otherwise.
// ASCII is already in NFC. The NFC instance is an immutable ICU singleton, safe to use
// from any thread.
std::string comparisonKey(std::string_view name) {
  if (isASCII(name) || !isUTF8(name)) return std::string(name);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(name);
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())));
  if (nfc->isNormalized(text, status) && U_SUCCESS(status)) return std::string(name);
  status = U_ZERO_ERROR;
  const icu::UnicodeString normal = nfc->normalize(text, status);
  if (U_FAILURE(status)) return std::string(name);
  std::string key;
  normal.toUTF8String(key);
  return key;
}

}  // namespace

bool FileNode::namesEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (isASCII(a) && isASCII(b)) return false;
  return comparisonKey(a) == comparisonKey(b);
}

std::strong_ordering FileNode::compareNames(std::string_view a, std::string_view b) {
  if (a == b) return std::strong_ordering::equal;
  if (isASCII(a) && isASCII(b)) return a <=> b;
  // UTF-8 byte order is code point order.
  return comparisonKey(a) <=> comparisonKey(b);
}

}  // namespace DiskScanKit
