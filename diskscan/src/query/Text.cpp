/*
 * Cuts UTF-8 text into characters with ICU and tests what they are. characterBounds() is the base:
 * callers slice between neighbouring offsets to get one character, and the white space and letter
 * tests judge it by its first scalar. Offsets count bytes, not code points. The break iterator is
 * shared by calls on the same thread, so characterBounds() attaches its text and detaches it once
 * the offsets are read.
 */
#include "query/Text.h"

#include "diskscan/SearchQueryParser.h"

#include <memory>

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

namespace DiskScanKit::QueryText {

namespace {

struct BreakIteratorCloser {
  void operator()(UBreakIterator* iterator) const { ubrk_close(iterator); }
};

UBreakIterator* characterIterator() {
  // Opened once per thread. If that fails, null stays for the thread's life and characterBounds()
  // falls back to single bytes.
  thread_local std::unique_ptr<UBreakIterator, BreakIteratorCloser> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    UBreakIterator* made = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    return std::unique_ptr<UBreakIterator, BreakIteratorCloser>(U_SUCCESS(status) ? made : nullptr);
  }();
  return iterator.get();
}

// The text must not be empty: U8_NEXT reads the first byte before looking at the length.
// Ill-formed UTF-8 gives a negative value.
UChar32 firstScalar(std::string_view text) {
  UChar32 scalar = 0;
  std::int32_t offset = 0;
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), offset, static_cast<std::int32_t>(text.size()), scalar);
  return scalar;
}

}  // namespace

// "a" followed by "e" and a combining acute accent (1 + 1 + 2 bytes) gives {0, 1, 4}: two
// characters.
std::vector<std::size_t> characterBounds(std::string_view text) {
  std::vector<std::size_t> bounds;
  UBreakIterator* iterator = characterIterator();
  UErrorCode status = U_ZERO_ERROR;
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
  if (iterator != nullptr && U_SUCCESS(status)) ubrk_setUText(iterator, utext, &status);
  if (iterator == nullptr || U_FAILURE(status)) {
    // Without ICU's rules, every byte stands for itself.
    for (std::size_t i = 0; i <= text.size(); ++i) bounds.push_back(i);
    utext_close(utext);
    return bounds;
  }
  for (std::int32_t at = ubrk_first(iterator); at != UBRK_DONE; at = ubrk_next(iterator)) {
    bounds.push_back(static_cast<std::size_t>(at));
  }
  // The iterator must not keep pointing into text it does not own.
  ubrk_setText(iterator, nullptr, 0, &status);
  utext_close(utext);
  // Callers take size() - 1 as the number of characters, so the list must end at text.size() and
  // hold at least one offset, even for empty text.
  if (bounds.empty() || bounds.back() != text.size()) bounds.push_back(text.size());
  return bounds;
}

bool isWhiteSpace(std::string_view character) {
  return !character.empty() && u_isUWhiteSpace(firstScalar(character));
}

bool hasLetterOrNumber(std::string_view text) {
  bool ascii = true;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z')) return true;
    ascii = ascii && byte < 0x80;
  }
  // Plain ASCII is settled here without ICU.
  if (ascii) return false;
  const auto bounds = characterBounds(text);
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    const UChar32 scalar = firstScalar(text.substr(bounds[i], bounds[i + 1] - bounds[i]));
    if (scalar < 0) continue;
    if (u_hasBinaryProperty(scalar, UCHAR_ALPHABETIC) ||
        u_getIntPropertyValue(scalar, UCHAR_NUMERIC_TYPE) != U_NT_NONE) {
      return true;
    }
  }
  return false;
}

bool isQuoteMark(std::string_view character) {
  for (const auto& mark : SearchQueryParser::quoteMarks()) {
    if (character == mark) return true;
  }
  return false;
}

// "a,,b" gives "a", "" and "b"; empty text gives one empty piece. The pieces are views into
// `text`.
std::vector<std::string_view> splitKeepingEmpty(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t at = text.find(separator); at != std::string_view::npos; at = text.find(separator, start)) {
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace DiskScanKit::QueryText
