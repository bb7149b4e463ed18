#pragma once
// The stored form of search ages, periods and units, as JSON values.
//
// An age or a period is an object with one key, the name of its case, whose value is an
// object of the payload: "_0" and "_1" in payload order, and "year" for the year of a
// month (left out when the month has none). A case without payload has an empty object.
// A unit is its raw string. Example: olderThan 3 weeks is {"olderThan":{"_0":3,"_1":"weeks"}}.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "diskscan/AgeUnit.h"
#include "diskscan/SearchAge.h"
#include "diskscan/SearchPeriod.h"
#include "platform/DecodingError.h"

namespace DiskScanKit {

/// How many levels of ages a stored age may hold (the innermost one counted). Reading
/// recurses once per level, so a deeper age is refused as corrupt data rather than allowed
/// to exhaust the stack. The query parser adds a level per age phrase, which takes a word
/// and a space at the least, so every age it makes stays below this and reads back.
inline constexpr int maximumStoredAgeNesting = 256;

nlohmann::json encoded(const SearchAge& age);
nlohmann::json encoded(const SearchPeriod& period);
nlohmann::json encoded(AgeUnit unit);

/// Reads an age from `stored`, which stands at `codingPath` (the keys that lead to it in
/// the caller's document; they prefix the coding path of every error). Throws
/// `Platform::DecodingError`: `typeMismatch` naming "SearchAge" or "SearchPeriod", with
/// the description "Invalid number of keys found, expected one.", when an object holds
/// not exactly one key that names a case (other keys are ignored); `typeMismatch`,
/// `valueNotFound` or `keyNotFound` for a value of the wrong kind, a null or a missing
/// key; `dataCorrupted` for a unit that is not one of the raw values, an integer that
/// does not fit in 64 bits, or ages nested deeper than `maximumStoredAgeNesting`.
SearchAge decodeSearchAge(const nlohmann::json& stored, const std::vector<std::string>& codingPath = {});
/// Reads a period; throws as `decodeSearchAge` does.
SearchPeriod decodeSearchPeriod(const nlohmann::json& stored, const std::vector<std::string>& codingPath = {});
/// Reads a unit from its raw string; throws `typeMismatch` for a value that is not a
/// string and `dataCorrupted` for any string but the four raw values.
AgeUnit decodeAgeUnit(const nlohmann::json& stored, const std::vector<std::string>& codingPath = {});

/// The string of a value stored as a raw string (a unit, a search kind); throws
/// `valueNotFound` for a null and `typeMismatch` for any other value that is no string.
const std::string& storedRawString(const nlohmann::json& stored, const std::vector<std::string>& codingPath);

}  // namespace DiskScanKit
