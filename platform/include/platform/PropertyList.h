#pragma once
// Property lists (binary and XML). The binary form is read and written here (libplist
// 2.2 mangles binary dates and keeps one unsigned integer type); the XML form goes
// through libplist, and no other code calls libplist. Integers are signed 64-bit;
// XML dates carry whole seconds of years 1 to 9999, binary dates the full double.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/Date.h"

namespace Platform::PropertyList {

struct Value;
using Array = std::vector<Value>;
using Dictionary = std::map<std::string, Value>;

/// Raw bytes of a <data> item (kept apart from text).
struct Data {
  std::string bytes;
  bool operator==(const Data&) const = default;
};

/// One item of a property list.
struct Value {
  std::variant<bool, std::int64_t, double, std::string, Data, Date, Array, Dictionary> item;

  Value() : item(Dictionary{}) {}
  Value(bool v) : item(v) {}
  Value(int v) : item(std::int64_t{v}) {}
  Value(std::int64_t v) : item(v) {}
  Value(std::uint32_t v) : item(std::int64_t{v}) {}
  Value(double v) : item(v) {}
  Value(const char* v) : item(std::string(v)) {}
  Value(std::string v) : item(std::move(v)) {}
  Value(Data v) : item(std::move(v)) {}
  Value(Date v) : item(v) {}
  Value(Array v) : item(std::move(v)) {}
  Value(Dictionary v) : item(std::move(v)) {}

  /// The item as the given type, or null when it is another type.
  template <typename T>
  const T* as() const { return std::get_if<T>(&item); }
  template <typename T>
  T* as() { return std::get_if<T>(&item); }

  /// For a dictionary: the value under `key`, or null (also when this is no dictionary).
  const Value* find(const std::string& key) const;

  bool operator==(const Value&) const;
};

enum class Format { binary, xml };

/// Decodes a binary or XML property list; absent when the bytes are neither, are
/// damaged (bad offsets, cycles, nesting deeper than 512), when a text or key holds
/// a NUL byte or is not valid Unicode (UTF-8 in XML), or when a binary list would expand
/// past its byte budget: 64 bytes of texts, data and container slots per byte read, plus
/// 64 KiB, and never more than 256 MiB.
std::optional<Value> decode(std::string_view bytes);

/// Takes `bytes` more of the memory that a decode produces from a budget it shares with
/// other decodes; false, taking nothing, when the budget cannot spare them.
using Allowance = std::function<bool(std::uint64_t bytes)>;

/// Decodes a binary property list only (other bytes are absent), as `decode` does, and
/// draws what it produces from `allowance` besides its own budget: it fails as soon as
/// the allowance refuses. It draws in steps of up to 64 KiB ahead of what it produced.
std::optional<Value> decodeBinary(std::string_view bytes, const Allowance& allowance);

/// Encodes `value`; absent when a text or key holds a NUL byte or is not valid UTF-8
/// (such a text cannot be stored without loss), or, for XML, when a date lies outside
/// the years 1 to 9999 that its form ("YYYY-MM-DDTHH:MM:SSZ") holds; its fraction of a
/// second is dropped.
std::optional<std::string> encode(const Value& value, Format format = Format::binary);

}  // namespace Platform::PropertyList
