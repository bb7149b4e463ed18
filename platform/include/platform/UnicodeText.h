#pragma once
// Unicode-aware text operations (ICU), for names and paths compared as words rather
// than as bytes. Bytes that are not valid UTF-8 are never replaced in a result.
#include <string>
#include <string_view>
#include <vector>

namespace Platform {

/// The text with Unicode's full lower-case mapping (root locale), as Foundation's
/// `lowercased()` gives it: "TOOL.APP" -> "tool.app", "\u212A" (Kelvin sign) -> "k".
/// Bytes that are not valid UTF-8 are copied as they stand. Safe from any thread.
std::string lowercased(std::string_view text);

/// Orders two texts by their Unicode scalar values after canonical (NFC) normalisation,
/// as Swift's `<` on strings does: negative, zero or positive. Texts that are canonically
/// equal but differ in bytes are ordered by their bytes, so the order is total.
/// Invalid UTF-8 compares as U+FFFD for the first key. Safe from any thread.
int canonicalCompare(std::string_view a, std::string_view b);

/// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past
/// U+10FFFF), that is, when it can be stored as text without loss. Safe from any thread.
bool isValidUTF8(std::string_view text);

/// The longest start of `text` of at most `bytes` bytes that does not end inside a UTF-8
/// sequence, for texts shown or kept in a bounded space. Safe from any thread.
std::string_view leadingBytes(std::string_view text, std::size_t bytes);

/// `text` with each ill-formed UTF-8 sequence replaced by U+FFFD: for display only, never
/// for a path that is used or stored as the item's name. Safe from any thread.
std::string replacingInvalidUTF8(std::string_view text);

/// The text that canonical equality compares: the NFC form of well-formed UTF-8, the
/// bytes as they stand otherwise. Two texts are canonically equal exactly when their
/// keys are equal, and byte order of keys is Unicode scalar order. Safe from any thread.
std::string canonicalKey(std::string_view text);

/// Whether two texts are canonically equivalent (equal after NFC normalisation). Texts
/// with bytes that are not valid UTF-8 are equal only byte for byte. Safe from any thread.
bool canonicallyEqual(std::string_view a, std::string_view b);

/// Whether two texts are equal once case is folded (Unicode default folding), as
/// Foundation's caseInsensitiveCompare answers "same". Safe from any thread.
bool caseInsensitiveEqual(std::string_view a, std::string_view b);

/// The order in which the file manager lists names (Foundation's
/// localizedStandardCompare): ICU collation of the pinned locale "en" at secondary
/// strength (case and width ignored, accents not) with runs of digits compared by value
/// ("file9" before "file10"). Negative, zero or positive; zero for texts the collation
/// cannot tell apart. One collator per thread; safe from any thread.
int localizedStandardCompare(std::string_view a, std::string_view b);

/// The words of a text in NFC form: maximal runs of letters, numbers and the marks that
/// go with them (Unicode categories L, N and M); everything else separates words.
/// Bytes that are not valid UTF-8 separate words too. Safe from any thread.
std::vector<std::string> words(std::string_view text);
/// `text` folded for a search that ignores case, with no locale: Unicode's full case
/// folding ("STRASSE" and "straße" both give "strasse"), then NFC. With
/// `ignoringDiacritics` the nonspacing marks of the canonical decomposition are dropped
/// too ("Café" gives "cafe"). Two texts match ignoring case (and diacritics) where their
/// folded forms do; ill-formed UTF-8 folds as U+FFFD, so the result is for comparing
/// only. Safe from any thread.
std::string foldedForSearch(std::string_view text, bool ignoringDiacritics);

/// `text` without white space at either end, white space being the space separators
/// (general category Zs) and the tab, not line breaks. Safe from any thread.
std::string_view trimmingWhitespace(std::string_view text);

/// The number of characters of a text as a reader counts them (extended grapheme
/// clusters); ill-formed UTF-8 counts as U+FFFD. Safe from any thread.
std::size_t characterCount(std::string_view text);

/// `text` without white space or line breaks (LF, VT, FF, CR, NEL, U+2028, U+2029) at
/// either end. Safe from any thread.
std::string_view trimmingWhitespaceAndNewlines(std::string_view text);

}  // namespace Platform
