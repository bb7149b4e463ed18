#include "platform/UnicodeText.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ucol.h>
#include <unicode/unistr.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "StandardCollator.h"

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

// UTF-16 to UTF-8, unpaired surrogates as U+FFFD.
std::string utf8(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U16_NEXT(text.data(), i, length, c);
    char bytes[U8_MAX_LENGTH];
    int32_t n = 0;
    UBool error = false;
    U8_APPEND(bytes, n, U8_MAX_LENGTH, c, error);
    out.append(error ? std::string_view("\xEF\xBF\xBD") : std::string_view(bytes, static_cast<size_t>(n)));
  }
  return out;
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
  lowered.resize(static_cast<size_t>(length));
  out += utf8(lowered);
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

// `text` in the form of `normalizer` (NFC unless said otherwise); the text as it stands
// when ICU fails.
std::u16string normalized(const std::u16string& text, const UNormalizer2* normalizer) {
  UErrorCode status = U_ZERO_ERROR;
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

// The collator of this thread (ICU collators must not be shared between threads): the
// pinned "en", case and width ignored.
struct ThreadCollator : StandardCollator {
  ThreadCollator() : StandardCollator("en") {
    if (get()) ucol_setStrength(get(), UCOL_SECONDARY);
  }
};
std::u16string nfc(const std::u16string& text) {
  UErrorCode status = U_ZERO_ERROR;
  // The normalizer instances are immutable singletons, documented as safe to share.
  const UNormalizer2* normalizer = unorm2_getNFCInstance(&status);
  return U_FAILURE(status) ? text : normalized(text, normalizer);
}

std::u16string nfd(const std::u16string& text) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* normalizer = unorm2_getNFDInstance(&status);
  return U_FAILURE(status) ? text : normalized(text, normalizer);
}

// Full case folding with the default (non-Turkic) mappings; keeps no shared state.
std::u16string caseFolded(const std::u16string& text) {
  std::u16string out(text.size() + 8, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = u_strFoldCase(out.data(), static_cast<int32_t>(out.size()), text.data(),
                                 static_cast<int32_t>(text.size()), U_FOLD_CASE_DEFAULT, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<size_t>(length));
    status = U_ZERO_ERROR;
    length = u_strFoldCase(out.data(), length, text.data(), static_cast<int32_t>(text.size()), U_FOLD_CASE_DEFAULT,
                           &status);
  }
  if (U_FAILURE(status)) return text;
  out.resize(static_cast<size_t>(length));
  return out;
}

std::u16string withoutNonspacingMarks(const std::u16string& text) {
  std::u16string out;
  out.reserve(text.size());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U16_NEXT(text.data(), i, length, c);
    if (u_charType(c) != U_NON_SPACING_MARK) out.append(text, static_cast<size_t>(start), static_cast<size_t>(i - start));
  }
  return out;
}

bool isWhitespace(UChar32 c) { return c == u'\t' || (c >= 0 && u_charType(c) == U_SPACE_SEPARATOR); }

// Line feed, vertical tab, form feed, carriage return, next line, and the line and
// paragraph separators.
bool isNewline(UChar32 c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

template <typename Trimmed>
std::string_view trimming(std::string_view text, Trimmed trimmed) {
  size_t begin = 0;
  eachSequence(text, [&](std::string_view sequence, UChar32 c) {
    if (!trimmed(c)) return false;
    begin += sequence.size();
    return true;
  });
  text.remove_prefix(begin);
  // Backwards: step over the last well-formed sequence while it is trimmed.
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  auto end = static_cast<int32_t>(text.size());
  while (end > 0) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(s, 0, i, c);
    if (!trimmed(c)) break;
    end = i;
  }
  return text.substr(0, static_cast<size_t>(end));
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

std::string_view leadingBytes(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  // A sequence is at most four bytes: its lead lies at most three before the cut.
  std::size_t cut = bytes;
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) --cut;
  if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut = bytes;  // no lead: not UTF-8 there
  return text.substr(0, cut);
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

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if ((isAscii(a) && isAscii(b)) || !isValidUTF8(a) || !isValidUTF8(b)) return false;
  return nfc(utf16(a)) == nfc(utf16(b));
}

bool caseInsensitiveEqual(std::string_view a, std::string_view b) {
  if (isAscii(a) && isAscii(b)) return a.size() == b.size() && lowercased(a) == lowercased(b);
  const std::u16string x = nfc(utf16(a)), y = nfc(utf16(b));
  UErrorCode status = U_ZERO_ERROR;
  return u_strCaseCompare(x.data(), static_cast<int32_t>(x.size()), y.data(), static_cast<int32_t>(y.size()),
                          U_FOLD_CASE_DEFAULT, &status) == 0 &&
         U_SUCCESS(status);
}

int localizedStandardCompare(std::string_view a, std::string_view b) {
  static thread_local const ThreadCollator collator;
  const std::optional<int> order = collator.compare(a, b);
  return order ? *order : canonicalCompare(a, b);
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  const auto flush = [&] {
    if (word.empty()) return;
    out.push_back(canonicalKey(word));
    word.clear();
  };
  eachSequence(text, [&](std::string_view sequence, UChar32 c) {
    if (c >= 0 && (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK | U_GC_M_MASK)))
      word.append(sequence);
    else
      flush();
    return true;
  });
  flush();
  return out;
}

std::string foldedForSearch(std::string_view text, bool ignoringDiacritics) {
  if (isAscii(text)) return lowercased(text);
  std::u16string folded = caseFolded(utf16(text));
  if (ignoringDiacritics) folded = withoutNonspacingMarks(nfd(folded));
  return utf8(nfc(folded));
}

std::string_view trimmingWhitespace(std::string_view text) { return trimming(text, isWhitespace); }

std::string_view trimmingWhitespaceAndNewlines(std::string_view text) {
  return trimming(text, [](UChar32 c) { return isWhitespace(c) || isNewline(c); });
}

std::size_t characterCount(std::string_view text) {
  // Plain ASCII, the common case of paths, needs no break iterator: only CR LF joins.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::size_t joined = 0;
    for (std::size_t i = 1; i < text.size(); ++i) joined += text[i - 1] == '\r' && text[i] == '\n';
    return text.size() - joined;
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) return text.size();
  const icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  characters->setText(unicode);
  std::size_t count = 0;
  for (int32_t at = characters->next(); at != icu::BreakIterator::DONE; at = characters->next()) ++count;
  return count;
}

}  // namespace Platform
