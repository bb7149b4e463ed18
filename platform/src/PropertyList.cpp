#include "platform/PropertyList.h"

#include "BinaryPropertyList.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace Platform::PropertyList {
namespace {

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using Owned = std::unique_ptr<void, PlistFree>;

std::optional<Value> fromNode(plist_t node, int depth);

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
      int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      // libplist hands out the seconds in 32 bits, and every date outside them as the
      // lowest: that one value cannot be told from a wrong date, so it is refused.
      if (sec == std::numeric_limits<int32_t>::min()) return std::nullopt;
      return Value(Date(static_cast<double>(sec) + static_cast<double>(usec) / 1e6));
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

plist_t toNode(const Value& value) {
  return std::visit(
      [](const auto& v) -> plist_t {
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
          const double s = v.secondsSinceReferenceDate;
          double whole = std::floor(s);
          long long micro = std::llround((s - whole) * 1e6);
          if (micro >= 1000000) {
            whole += 1;
            micro -= 1000000;
          }
          return plist_new_date(static_cast<int32_t>(whole), static_cast<int32_t>(micro));
        } else if constexpr (std::is_same_v<T, Array>) {
          plist_t node = plist_new_array();
          for (const Value& item : v) plist_array_append_item(node, toNode(item));
          return node;
        } else {
          plist_t node = plist_new_dict();
          for (const auto& [key, item] : v) plist_dict_set_item(node, key.c_str(), toNode(item));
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

// XML dates are whole seconds in 32 bits (libplist's form), the lowest of which the
// reader refuses (see fromNode).
bool fitsXmlDate(Date date) {
  const double s = std::floor(date.secondsSinceReferenceDate);
  return std::isfinite(s) && s > std::numeric_limits<int32_t>::min() && s < std::numeric_limits<int32_t>::max();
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
  Owned root(toNode(value));
  char* out = nullptr;
  uint32_t length = 0;
  plist_to_xml(root.get(), &out, &length);
  std::string bytes(out ? out : "", out ? length : 0);
  plist_to_xml_free(out);
  return bytes;
}

}  // namespace Platform::PropertyList
