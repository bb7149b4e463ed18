/*
 * Reads and writes search ages and periods as JSON objects with a single case key, whose value is
 * an object holding the case's arguments under "_0", "_1" or "year". Decoding wraps each object in
 * a container that carries its coding path, picks the case from a key table, then reads the
 * arguments, recursing for nested ages; a failure throws a DecodingError with the path to the
 * offending value. Encoding uses the same tables, so their order must match the enumerators in
 * both directions.
 */
#include "diskscan/SearchAgeCoding.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

namespace DiskScanKit {

using Platform::DecodingError;
using nlohmann::json;

namespace {

// The position of a name is cast to and from SearchAge::Case, so reordering either side alone
// would change the meaning of stored data.
constexpr std::array<std::string_view, 9> ageKeys = {"olderThan", "within", "during",   "before", "since",
                                                     "after",     "notAfter", "between", "both"};
// Indexed by SearchPeriod::Case in the same way.
constexpr std::array<std::string_view, 11> periodKeys = {"today",    "yesterday", "thisWeek", "lastWeek",
                                                         "thisMonth", "lastMonth", "thisYear", "lastYear",
                                                         "month",     "year",      "ago"};

std::string_view kindName(const json& value) {
  // Signed, unsigned and floating values are separate types in the JSON library; they share the
  // default.
  switch (value.type()) {
    case json::value_t::null: return "a null value";
    case json::value_t::boolean: return "a bool";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "a dictionary";
    default: return "a number";
  }
}

// One keyed container of the stored form and the coding path that leads to it.
class Container {
 public:
  // Rejecting anything but an object here lets the methods below look up keys without checking the
  // type again.
  Container(const json& value, std::vector<std::string> path) : value_(value), path_(std::move(path)) {
    if (!value.is_object()) {
      throw DecodingError(DecodingError::Kind::typeMismatch, "Dictionary<String, Any>", path_,
                          "Expected to decode Dictionary<String, Any> but found " + std::string(kindName(value)) +
                              " instead.");
    }
  }

  const std::vector<std::string>& path() const { return path_; }

  // The index of the one key that names a case in `names`; throws the key-count error.
  template <std::size_t N>
  std::size_t onlyCase(const std::array<std::string_view, N>& names, const char* type) const {
    std::optional<std::size_t> found;
    int count = 0;
    for (std::size_t i = 0; i < N; ++i) {
      if (value_.contains(names[i])) {
        found = i;
        ++count;
      }
    }
    // No known key and several known keys fail alike. Keys outside the table are not counted, so
    // an extra unknown key beside one valid case is ignored.
    if (count != 1) {
      throw DecodingError(DecodingError::Kind::typeMismatch, type, path_, "Invalid number of keys found, expected one.");
    }
    return *found;
  }

  // The child's path is extended by the key, so an error deep inside still names the whole route
  // from the root.
  Container nested(std::string_view key) const { return Container(required(key), pathTo(key)); }

  std::vector<std::string> pathTo(std::string_view key) const {
    std::vector<std::string> path = path_;
    path.emplace_back(key);
    return path;
  }

  // Returns a reference into the stored JSON, not a copy. A key that is present with a null value
  // is found here; the reader of the value has to reject it.
  const json& required(std::string_view key) const {
    const auto found = value_.find(key);
    if (found == value_.end()) {
      throw DecodingError(DecodingError::Kind::keyNotFound, "", pathTo(key),
                          "No value associated with key \"" + std::string(key) + "\".");
    }
    return *found;
  }

  std::int64_t integer(std::string_view key) const { return integerAt(required(key), pathTo(key)); }

  // A missing key and an explicit null both mean no value, but a value of the wrong type still
  // throws.
  std::optional<std::int64_t> optionalInteger(std::string_view key) const {
    const auto found = value_.find(key);
    if (found == value_.end() || found->is_null()) return std::nullopt;
    return integerAt(*found, pathTo(key));
  }

  AgeUnit unit(std::string_view key) const { return decodeAgeUnit(required(key), pathTo(key)); }

 private:
  static std::int64_t integerAt(const json& value, const std::vector<std::string>& path) {
    // The library's integer test is also true for unsigned numbers, so those are excluded here and
    // get their own range check below.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
      const auto number = value.get<std::uint64_t>();
      if (number <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(number);
      throw DecodingError(DecodingError::Kind::dataCorrupted, "", path,
                          "Parsed JSON number <" + value.dump() + "> does not fit in Int64.");
    }
    if (value.is_number_float()) {
      // 2^63 is exactly representable; every integral double below it fits.
      const double number = value.get<double>();
      // 3.0 is read as 3, while 3.5 fails the truncation test. NaN fails it too, as it never
      // equals itself, and infinities fail the range. The upper bound is strict because 2^63
      // itself does not fit, whereas -2^63 does. The range must be checked before the cast, which
      // is undefined for a value out of range.
      if (std::trunc(number) == number && number >= -0x1p63 && number < 0x1p63) return static_cast<std::int64_t>(number);
      throw DecodingError(DecodingError::Kind::dataCorrupted, "", path,
                          "Parsed JSON number <" + value.dump() + "> does not fit in Int64.");
    }
    if (value.is_null()) {
      throw DecodingError(DecodingError::Kind::valueNotFound, "Int64", path, "Expected Int64 value but found null instead.");
    }
    throw DecodingError(DecodingError::Kind::typeMismatch, "Int64", path,
                        "Expected to decode Int64 but found " + std::string(kindName(value)) + " instead.");
  }

  // Only a reference is held, so the JSON must outlive the container.
  const json& value_;
  std::vector<std::string> path_;
};

// Expects a form such as {"month": {"_0": 3, "year": 2024}}.
SearchPeriod periodFrom(const json& stored, std::vector<std::string> path) {
  const Container outer(stored, std::move(path));
  const std::size_t which = outer.onlyCase(periodKeys, "SearchPeriod");
  // The payload must be an object even for a case without arguments: {"today": {}} decodes, but
  // {"today": null} throws.
  const Container payload = outer.nested(periodKeys[which]);
  const auto kind = static_cast<SearchPeriod::Case>(which);
  switch (kind) {
    case SearchPeriod::Case::today: return SearchPeriod::today();
    case SearchPeriod::Case::yesterday: return SearchPeriod::yesterday();
    case SearchPeriod::Case::thisWeek: return SearchPeriod::thisWeek();
    case SearchPeriod::Case::lastWeek: return SearchPeriod::lastWeek();
    case SearchPeriod::Case::thisMonth: return SearchPeriod::thisMonth();
    case SearchPeriod::Case::lastMonth: return SearchPeriod::lastMonth();
    case SearchPeriod::Case::thisYear: return SearchPeriod::thisYear();
    case SearchPeriod::Case::lastYear: return SearchPeriod::lastYear();
    case SearchPeriod::Case::month: {
      const std::int64_t month = payload.integer("_0");
      // Without a year the period keeps only the month number, and the choice of year is left
      // open.
      return SearchPeriod::month(month, payload.optionalInteger("year"));
    }
    case SearchPeriod::Case::year: return SearchPeriod::year(payload.integer("_0"));
    case SearchPeriod::Case::ago: {
      const std::int64_t count = payload.integer("_0");
      return SearchPeriod::ago(count, payload.unit("_1"));
    }
  }
  return SearchPeriod::today();
}

// `depth` is the level of this age, 1 for the outermost, and grows by one with each enclosing
// `both`.
SearchAge ageFrom(const json& stored, std::vector<std::string> path, int depth) {
  const Container outer(stored, std::move(path));
  const std::size_t which = outer.onlyCase(ageKeys, "SearchAge");
  const Container payload = outer.nested(ageKeys[which]);
  const auto period = [&payload](std::string_view key) { return periodFrom(payload.required(key), payload.pathTo(key)); };
  switch (static_cast<SearchAge::Case>(which)) {
    case SearchAge::Case::olderThan:
    case SearchAge::Case::within: {
      const std::int64_t count = payload.integer("_0");
      const AgeUnit unit = payload.unit("_1");
      // `which` is the position in the key table, where 0 is "olderThan"; the two cases share one
      // argument layout.
      return which == 0 ? SearchAge::olderThan(count, unit) : SearchAge::within(count, unit);
    }
    case SearchAge::Case::during: return SearchAge::during(period("_0"));
    case SearchAge::Case::before: return SearchAge::before(period("_0"));
    case SearchAge::Case::since: return SearchAge::since(period("_0"));
    case SearchAge::Case::after: return SearchAge::after(period("_0"));
    case SearchAge::Case::notAfter: return SearchAge::notAfter(period("_0"));
    case SearchAge::Case::between: {
      // Decoded in its own statement because the order in which call arguments are evaluated is
      // unspecified. When both periods are bad, the error is then reliably about "_0".
      SearchPeriod first = period("_0");
      return SearchAge::between(first, period("_1"));
    }
    case SearchAge::Case::both: {
      // Checked before recursing, so stored data cannot drive the recursion arbitrarily deep. With
      // a limit of 3, a `both` at level 2 is accepted, and its members at level 3 may be any case
      // except another `both`.
      if (depth >= maximumStoredAgeNesting) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, "", payload.path(),
                            "Ages nested more than " + std::to_string(maximumStoredAgeNesting) + " levels deep.");
      }
      // A separate statement for the same reason as in `between`: the first age's error comes
      // before the second's.
      SearchAge first = ageFrom(payload.required("_0"), payload.pathTo("_0"), depth + 1);
      return SearchAge::both(std::move(first), ageFrom(payload.required("_1"), payload.pathTo("_1"), depth + 1));
    }
  }
  return SearchAge::olderThan(0, AgeUnit::days);
}

}  // namespace

json encoded(AgeUnit unit) { return std::string(rawValue(unit)); }

// The inverse of periodFrom: the case name becomes the only outer key, and the arguments go into
// its payload.
json encoded(const SearchPeriod& period) {
  json payload = json::object();
  switch (period.kind()) {
    case SearchPeriod::Case::month:
      payload["_0"] = period.value();
      // The key is left out when there is no year, which the decoder reads back as no value.
      if (period.yearOfMonth()) payload["year"] = *period.yearOfMonth();
      break;
    case SearchPeriod::Case::year: payload["_0"] = period.value(); break;
    case SearchPeriod::Case::ago:
      payload["_0"] = period.value();
      payload["_1"] = encoded(period.unit());
      break;
    // The named periods keep an empty object as payload, since the decoder insists on an object
    // there.
    default: break;
  }
  json stored = json::object();
  stored[std::string(periodKeys[static_cast<std::size_t>(period.kind())])] = std::move(payload);
  return stored;
}

// Two weeks under `within` become {"within": {"_0": 2, "_1": "weeks"}}. A `both` encodes its two
// ages by calling this function again.
json encoded(const SearchAge& age) {
  json payload = json::object();
  switch (age.kind()) {
    case SearchAge::Case::olderThan:
    case SearchAge::Case::within:
      payload["_0"] = age.count();
      payload["_1"] = encoded(age.unit());
      break;
    case SearchAge::Case::between:
      payload["_0"] = encoded(age.period());
      payload["_1"] = encoded(age.secondPeriod());
      break;
    case SearchAge::Case::both:
      payload["_0"] = encoded(age.firstAge());
      payload["_1"] = encoded(age.secondAge());
      break;
    // The cases that take a single period, such as `during` and `since`, share this layout.
    default: payload["_0"] = encoded(age.period()); break;
  }
  json stored = json::object();
  stored[std::string(ageKeys[static_cast<std::size_t>(age.kind())])] = std::move(payload);
  return stored;
}

// `codingPath` is where `stored` sits in the caller's document; it prefixes the paths in errors.
SearchAge decodeSearchAge(const json& stored, const std::vector<std::string>& codingPath) {
  return ageFrom(stored, codingPath, 1);
}

SearchPeriod decodeSearchPeriod(const json& stored, const std::vector<std::string>& codingPath) {
  return periodFrom(stored, codingPath);
}

// The result refers to the string inside `stored`, so it is valid only while that value lives
// unchanged. Null is reported as a missing value, and other types as a mismatch.
const std::string& storedRawString(const json& stored, const std::vector<std::string>& codingPath) {
  if (!stored.is_string()) {
    if (stored.is_null()) {
      throw DecodingError(DecodingError::Kind::valueNotFound, "String", codingPath,
                          "Expected String value but found null instead.");
    }
    throw DecodingError(DecodingError::Kind::typeMismatch, "String", codingPath,
                        "Expected to decode String but found " + std::string(kindName(stored)) + " instead.");
  }
  return stored.get_ref<const std::string&>();
}

AgeUnit decodeAgeUnit(const json& stored, const std::vector<std::string>& codingPath) {
  const std::string& text = storedRawString(stored, codingPath);
  // A string that names no unit is corrupt data rather than a type mismatch, because its JSON type
  // was right.
  if (const auto unit = ageUnit(text)) return *unit;
  throw DecodingError(DecodingError::Kind::dataCorrupted, "", codingPath,
                      "Cannot initialize AgeUnit from invalid String value " + text);
}

}  // namespace DiskScanKit
