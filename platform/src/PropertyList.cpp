#include "platform/PropertyList.h"

#include "BinaryPropertyList.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

namespace Platform::PropertyList {
namespace {

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using Owned = std::unique_ptr<void, PlistFree>;

std::optional<Value> fromNode(plist_t node, int depth);

// libplist holds a date as a double of seconds since 2001, but hands it out only in
// 32-bit seconds (any date before 1933 or after 2069 as the lowest of them). Its binary
// writer stores the double itself, so the date is read back from there, whole.
std::optional<Date> dateOf(plist_t node) {
  char* bytes = nullptr;
  uint32_t length = 0;
  plist_to_bin(node, &bytes, &length);
  const std::unique_ptr<char, void (*)(char*)> owned(bytes, plist_to_bin_free);
  if (bytes == nullptr) return std::nullopt;
  const auto decoded = Binary::decode(std::string_view(bytes, length));
  const Date* date = decoded ? decoded->as<Date>() : nullptr;
  return date ? std::optional<Date>(*date) : std::nullopt;
}

std::optional<std::string> takeText(char* raw) {
  if (raw == nullptr) return std::nullopt;
  std::string text(raw);
  std::free(raw);
  return text;
}

std::optional<Value> fromNode(plist_t node, int depth) {
  if (node == nullptr || depth > 512) return std::nullopt;
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t v = 0;
      plist_get_bool_val(node, &v);
      return Value(v != 0);
    }
    case PLIST_UINT: {
      uint64_t v = 0;
      plist_get_uint_val(node, &v);
      return Value(static_cast<std::int64_t>(v));  // signed values travel as two's complement
    }
    case PLIST_REAL: {
      double v = 0;
      plist_get_real_val(node, &v);
      return Value(v);
    }
    case PLIST_STRING: {
      uint64_t length = 0;
      const char* raw = plist_get_string_ptr(node, &length);
      if (raw == nullptr) return std::nullopt;
      std::string text(raw, length);
      // A NUL inside a text would be cut silently everywhere downstream, and the XML
      // header promises UTF-8: refuse both here.
      if (std::strlen(raw) != length || !Binary::isStorableText(text)) return std::nullopt;
      return Value(std::move(text));
    }
    case PLIST_DATA: {
      char* raw = nullptr;
      uint64_t length = 0;
      plist_get_data_val(node, &raw, &length);
      Data data{std::string(raw ? raw : "", raw ? length : 0)};
      std::free(raw);
      return Value(std::move(data));
    }
    case PLIST_DATE: {
      const auto date = dateOf(node);
      if (!date) return std::nullopt;
      return Value(*date);
    }
    case PLIST_ARRAY: {
      Array array;
      const uint32_t n = plist_array_get_size(node);
      array.reserve(n);
      for (uint32_t i = 0; i < n; ++i) {
        auto item = fromNode(plist_array_get_item(node, i), depth + 1);
        if (!item) return std::nullopt;
        array.push_back(std::move(*item));
      }
      return Value(std::move(array));
    }
    case PLIST_DICT: {
      Dictionary dict;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      if (it == nullptr) return Value(std::move(dict));
      for (;;) {
        char* rawKey = nullptr;
        plist_t child = nullptr;
        plist_dict_next_item(node, it, &rawKey, &child);
        if (child == nullptr) {
          std::free(rawKey);
          break;
        }
        auto key = takeText(rawKey);
        auto item = fromNode(child, depth + 1);
        if (!key || !Binary::isStorableText(*key) || !item) {
          std::free(it);
          return std::nullopt;
        }
        dict.insert_or_assign(std::move(*key), std::move(*item));
      }
      std::free(it);
      return Value(std::move(dict));
    }
    case PLIST_UID: {
      uint64_t v = 0;
      plist_get_uid_val(node, &v);
      return Value(static_cast<std::int64_t>(v));
    }
    default:
      return std::nullopt;
  }
}

// The node of `value`, with a stand-in for each date: libplist takes dates in 32-bit
// seconds only and writes years below 1000 without their leading zeros, so the dates
// are collected, in the order the writer meets them, and their texts put in afterwards.
plist_t toNode(const Value& value, std::vector<Date>& dates) {
  return std::visit(
      [&dates](const auto& v) -> plist_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          return plist_new_bool(v ? 1 : 0);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return plist_new_uint(static_cast<uint64_t>(v));
        } else if constexpr (std::is_same_v<T, double>) {
          return plist_new_real(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return plist_new_string(v.c_str());
        } else if constexpr (std::is_same_v<T, Data>) {
          return plist_new_data(v.bytes.data(), v.bytes.size());
        } else if constexpr (std::is_same_v<T, Date>) {
          dates.push_back(v);
          return plist_new_date(0, 0);
        } else if constexpr (std::is_same_v<T, Array>) {
          plist_t node = plist_new_array();
          for (const Value& item : v) plist_array_append_item(node, toNode(item, dates));
          return node;
        } else {
          plist_t node = plist_new_dict();
          for (const auto& [key, item] : v) plist_dict_set_item(node, key.c_str(), toNode(item, dates));
          return node;
        }
      },
      value.item);
}

}  // namespace

const Value* Value::find(const std::string& key) const {
  const Dictionary* dict = as<Dictionary>();
  if (dict == nullptr) return nullptr;
  auto it = dict->find(key);
  return it == dict->end() ? nullptr : &it->second;
}

bool Value::operator==(const Value& other) const { return item == other.item; }

std::optional<Value> decodeBinary(std::string_view bytes, const Allowance& allowance) {
  return Binary::decode(bytes, allowance);
}

std::optional<Value> decode(std::string_view bytes) {
  if (Binary::looksBinary(bytes)) return Binary::decode(bytes);
  if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
  plist_t raw = nullptr;
  plist_from_xml(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
  Owned root(raw);
  if (!root) return std::nullopt;
  return fromNode(root.get(), 0);
}

namespace {

// XML dates are whole seconds written "YYYY-MM-DDTHH:MM:SSZ": years 1 to 9999.
constexpr double firstXmlSecond = -63'113'904'000;  // 0001-01-01T00:00:00Z
constexpr double lastXmlSecond = 252'423'993'599;   // 9999-12-31T23:59:59Z

bool fitsXmlDate(Date date) {
  const double s = std::floor(date.secondsSinceReferenceDate);
  return s >= firstXmlSecond && s <= lastXmlSecond;  // false for NaN too
}

// Puts the texts of `dates` into the date elements of libplist's `xml`, in order. The
// writer escapes "<" in texts and keys, so each "<date>" it wrote opens a date.
std::optional<std::string> withDates(std::string_view xml, const std::vector<Date>& dates) {
  constexpr std::string_view open = "<date>", close = "</date>";
  std::string out;
  out.reserve(xml.size());
  std::size_t at = 0;
  for (const Date& date : dates) {
    const std::size_t start = xml.find(open, at);
    const std::size_t end = start == std::string_view::npos ? start : xml.find(close, start);
    if (end == std::string_view::npos) return std::nullopt;
    out.append(xml.substr(at, start + open.size() - at));
    out += date.iso8601();
    at = end;
  }
  if (xml.find(open, at) != std::string_view::npos) return std::nullopt;
  out.append(xml.substr(at));
  return out;
}

// True when every text is storable and, for XML, every date fits its form.
bool allStorable(const Value& v) {
  if (const auto* s = v.as<std::string>()) return Binary::isStorableText(*s);
  if (const auto* date = v.as<Date>()) return fitsXmlDate(*date);
  if (const auto* a = v.as<Array>()) {
    for (const Value& item : *a)
      if (!allStorable(item)) return false;
  } else if (const auto* d = v.as<Dictionary>()) {
    for (const auto& [key, item] : *d)
      if (!Binary::isStorableText(key) || !allStorable(item)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> encode(const Value& value, Format format) {
  if (format == Format::binary) return Binary::encode(value);
  if (!allStorable(value)) return std::nullopt;
  std::vector<Date> dates;
  Owned root(toNode(value, dates));
  char* out = nullptr;
  uint32_t length = 0;
  plist_to_xml(root.get(), &out, &length);
  const std::unique_ptr<char, void (*)(char*)> owned(out, plist_to_xml_free);
  if (out == nullptr) return std::nullopt;
  return withDates(std::string_view(out, length), dates);
}

}  // namespace Platform::PropertyList
