#include "platform/UnicodeText.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace Platform {
namespace {

// Calls `visit(sequence, scalar)` for each UTF-8 sequence of `text` in order, the scalar
// negative for an ill-formed one; stops early when `visit` answers false.
template <typename Visit>
bool eachSequence(std::string_view text, Visit visit) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (!visit(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)), c)) return false;
  }
  return true;
}

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Appends the lower-case form of a run of UTF-16 to `out` as UTF-8. u_strToLower keeps
// no shared state, so it is safe from any thread.
void appendLowered(const std::u16string& run, std::string& out) {
  if (run.empty()) return;
  std::u16string lowered(run.size() + 8, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), run.data(),
                                static_cast<int32_t>(run.size()), "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    lowered.resize(static_cast<size_t>(length));
    status = U_ZERO_ERROR;
    length = u_strToLower(lowered.data(), length, run.data(), static_cast<int32_t>(run.size()), "", &status);
  }
  if (U_FAILURE(status)) return;
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U16_NEXT(lowered.data(), i, length, c);
    char bytes[U8_MAX_LENGTH];
    int32_t n = 0;
    UBool error = false;
    U8_APPEND(bytes, n, U8_MAX_LENGTH, c, error);
    if (!error) out.append(bytes, static_cast<size_t>(n));
  }
}

// UTF-8 to UTF-16, ill-formed sequences as U+FFFD.
std::u16string utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) c = 0xFFFD;
    if (U_IS_BMP(c)) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      out.push_back(static_cast<char16_t>(U16_LEAD(c)));
      out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
  }
  return out;
}

std::u16string nfc(const std::u16string& text) {
  UErrorCode status = U_ZERO_ERROR;
  // The NFC instance is an immutable singleton, documented as safe to share.
  const UNormalizer2* normalizer = unorm2_getNFCInstance(&status);
  if (U_FAILURE(status)) return text;
  std::u16string out(text.size() + 8, u'\0');
  int32_t length = unorm2_normalize(normalizer, text.data(), static_cast<int32_t>(text.size()), out.data(),
                                    static_cast<int32_t>(out.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<size_t>(length));
    status = U_ZERO_ERROR;
    length = unorm2_normalize(normalizer, text.data(), static_cast<int32_t>(text.size()), out.data(), length, &status);
  }
  if (U_FAILURE(status)) return text;
  out.resize(static_cast<size_t>(length));
  return out;
}

}  // namespace

std::string lowercased(std::string_view text) {
  // ASCII maps to ASCII alone under the full mapping too; most paths take this road.
  if (isAscii(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  std::string out;
  out.reserve(text.size());
  std::u16string run;
  eachSequence(text, [&](std::string_view sequence, UChar32 c) {
    if (c < 0) {
      appendLowered(run, out);
      run.clear();
      out.append(sequence);
    } else if (U_IS_BMP(c)) {
      run.push_back(static_cast<char16_t>(c));
    } else {
      run.push_back(static_cast<char16_t>(U16_LEAD(c)));
      run.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
    return true;
  });
  appendLowered(run, out);
  return out;
}

int canonicalCompare(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  int order = 0;
  if (isAscii(a) && isAscii(b)) {
    order = a.compare(b);
  } else {
    const std::u16string x = nfc(utf16(a));
    const std::u16string y = nfc(utf16(b));
    order = u_strCompare(x.data(), static_cast<int32_t>(x.size()), y.data(), static_cast<int32_t>(y.size()), true);
  }
  if (order != 0) return order < 0 ? -1 : 1;
  return a.compare(b) < 0 ? -1 : 1;
}

bool isValidUTF8(std::string_view text) {
  return eachSequence(text, [](std::string_view, UChar32 c) { return c >= 0; });
}

std::string replacingInvalidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  eachSequence(text, [&out](std::string_view sequence, UChar32 c) {
    out.append(c < 0 ? std::string_view("\xEF\xBF\xBD") : sequence);
    return true;
  });
  return out;
}

std::string canonicalKey(std::string_view text) {
  // ASCII is already in NFC; most paths take this road.
  if (isAscii(text) || !isValidUTF8(text)) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  // The NFC instance is an immutable singleton, documented as safe to share.
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(text);
  const icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (normalizer->isNormalized(unicode, status) && U_SUCCESS(status)) return std::string(text);
  status = U_ZERO_ERROR;
  const icu::UnicodeString normal = normalizer->normalize(unicode, status);
  if (U_FAILURE(status)) return std::string(text);
  std::string key;
  normal.toUTF8String(key);
  return key;
}

}  // namespace Platform
