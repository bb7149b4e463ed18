#pragma once
// Unicode-aware text operations (ICU), for names and paths compared as words rather
// than as bytes. Bytes that are not valid UTF-8 are never replaced in a result.
#include <string>
#include <string_view>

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

/// `text` with each ill-formed UTF-8 sequence replaced by U+FFFD: for display only, never
/// for a path that is used or stored as the item's name. Safe from any thread.
std::string replacingInvalidUTF8(std::string_view text);

/// The text that canonical equality compares: the NFC form of well-formed UTF-8, the
/// bytes as they stand otherwise. Two texts are canonically equal exactly when their
/// keys are equal, and byte order of keys is Unicode scalar order. Safe from any thread.
std::string canonicalKey(std::string_view text);

}  // namespace Platform
