#pragma once
// The binary property list format ("bplist00"), read and written without libplist.
#include <optional>
#include <string>
#include <string_view>

#include "platform/PropertyList.h"

namespace Platform::PropertyList::Binary {

bool looksBinary(std::string_view bytes);
/// `allowance`, when set, is drawn from as the decode produces (see PropertyList.h).
std::optional<Value> decode(std::string_view bytes, const Allowance& allowance = {});
std::optional<std::string> encode(const Value& value);

/// True when `text` is well-formed UTF-8 without NUL bytes (what a stored text may hold).
bool isStorableText(std::string_view text);

}  // namespace Platform::PropertyList::Binary
