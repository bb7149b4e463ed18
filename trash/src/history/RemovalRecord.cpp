/*
 * Turns removal records into JSON text and back. Encoding writes optional fields only when they
 * are set; decoding checks the kind of each field it reads and throws a DecodingError naming the
 * key, so a caller gets a whole record or none. Paths may hold bytes that are not UTF-8, so
 * putText and text work as a pair: one stores a readable form with the exact bytes beside it, the
 * other decides whether those bytes can be used.
 */
#include "trash/RemovalRecord.h"

#include <nlohmann/json.hpp>

#include <limits>

#include "platform/Base64.h"
#include "platform/UnicodeText.h"

namespace TrashKit {
namespace {

using Json = nlohmann::json;

// Writes a text under `key`; one that is not valid UTF-8 also goes, exactly, under
// `key` + "Bytes" (see the header).
void putText(Json& object, const std::string& key, const std::string& text) {
  // Paths go to system calls as C strings, where a NUL would cut them short; text refuses it on
  // reading too.
  if (text.find('\0') != std::string::npos)
    throw RemovalRecord::DecodingError(key, "A text of a removal record holds a NUL byte.");
  if (Platform::isValidUTF8(text)) {
    object[key] = text;
  } else {
    // The JSON library throws when it dumps invalid UTF-8, so the readable form has to be repaired
    // first. The bytes 61 FF become "a" with a replacement character, and "Yf8=" goes under the
    // second key.
    object[key] = Platform::replacingInvalidUTF8(text);
    object[key + "Bytes"] = Platform::Base64::encode(text);
  }
}

[[noreturn]] void refuse(const std::string& key, const std::string& what) {
  throw RemovalRecord::DecodingError(key, "The removal record's \"" + key + "\" " + what + ".");
}

const Json& required(const Json& object, const std::string& key) {
  const auto found = object.find(key);
  if (found == object.end()) refuse(key, "is missing");
  return *found;
}

std::string text(const Json& object, const std::string& key) {
  const Json& value = required(object, key);
  if (!value.is_string()) refuse(key, "is not a text");
  std::string result = value.get<std::string>();
  if (result.find('\0') != std::string::npos) refuse(key, "holds a NUL byte");
  // The exact bytes count only where they are what the text stands for.
  const auto exact = object.find(key + "Bytes");
  if (exact != object.end() && exact->is_string()) {
    auto bytes = Platform::Base64::decode(exact->get<std::string>());
    // The bytes must be invalid UTF-8 and repair to exactly the text shown. If someone edits the
    // readable path by hand, the old bytes no longer match and the edited text is used. Bytes that
    // fail a test are ignored, not refused.
    if (bytes && bytes->find('\0') == std::string::npos && !Platform::isValidUTF8(*bytes) &&
        Platform::replacingInvalidUTF8(*bytes) == result)
      return std::move(*bytes);
  }
  return result;
}

std::optional<std::string> optionalText(const Json& object, const std::string& key) {
  // Absence is allowed, but a key that is present must hold a text: an explicit null is refused.
  if (!object.contains(key)) return std::nullopt;
  return text(object, key);
}

std::int64_t integer(const Json& value, const std::string& key) {
  // The parser stores non-negative whole numbers as unsigned, so they need their own range check:
  // 9223372036854775808 is refused instead of wrapping to a negative. Negative numbers take the
  // signed path below, and 1.0 is refused as a fraction type.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) refuse(key, "is out of range");
    return static_cast<std::int64_t>(n);
  }
  if (!value.is_number_integer()) refuse(key, "is not a whole number");
  return value.get<std::int64_t>();
}

Platform::Date dateValue(const Json& value, const std::string& key) {
  if (!value.is_string()) refuse(key, "is not a date");
  const auto parsed = Platform::Date::fromISO8601(value.get<std::string>());
  if (!parsed) refuse(key, "is not a date");
  return *parsed;
}

bool flag(const Json& value, const std::string& key) {
  if (!value.is_boolean()) refuse(key, "is not true or false");
  return value.get<bool>();
}

Json encodedItem(const RemovalRecord::Item& item) {
  Json object = Json::object();
  object["bytes"] = item.bytes;
  if (item.dock) object["dock"] = Platform::Base64::encode(*item.dock);
  if (item.inode) object["inode"] = *item.inode;
  object["isDirectory"] = item.isDirectory;
  putText(object, "originalPath", item.originalPath);
  if (item.restored) object["restored"] = item.restored->iso8601();
  putText(object, "trashedPath", item.trashedPath);
  return object;
}

RemovalRecord::Item decodedItem(const Json& object) {
  if (!object.is_object()) refuse("items", "holds an item that is not an object");
  RemovalRecord::Item item;
  item.originalPath = text(object, "originalPath");
  item.trashedPath = text(object, "trashedPath");
  item.bytes = integer(required(object, "bytes"), "bytes");
  item.isDirectory = flag(required(object, "isDirectory"), "isDirectory");
  if (const auto inode = object.find("inode"); inode != object.end()) {
    // A parsed negative number is not unsigned, so this one test refuses negatives, fractions and
    // other kinds.
    if (!inode->is_number_unsigned()) refuse("inode", "is not an inode number");
    item.inode = inode->get<std::uint64_t>();
  }
  if (const auto restored = object.find("restored"); restored != object.end())
    item.restored = dateValue(*restored, "restored");
  if (const auto dock = object.find("dock"); dock != object.end()) {
    // Unlike the exact bytes of a text, bad Base64 here fails the whole record, because no
    // readable form exists to fall back on.
    auto bytes = dock->is_string() ? Platform::Base64::decode(dock->get<std::string>()) : std::nullopt;
    if (!bytes) refuse("dock", "is not Base64 data");
    item.dock = std::move(*bytes);
  }
  return item;
}

}  // namespace

// The record's id goes into the receipt, which is how markRestored and attachDock find the record
// again. The restored date is not carried over.
TrashReceipt RemovalRecord::Item::receipt(const Platform::Uuid& record) const {
  return TrashReceipt{originalPath, trashedPath, bytes, isDirectory, inode, record, dock};
}

std::int64_t RemovalRecord::bytes() const {
  std::int64_t sum = 0;
  for (const auto& item : items) sum += item.bytes;
  return sum;
}

// Throws if a text holds a NUL byte. The library's default object sorts its keys, so the same
// record gives the same text whatever the order of assignment here.
std::string RemovalRecord::encoded() const {
  Json object = Json::object();
  object["date"] = date.iso8601();
  object["formatVersion"] = formatVersion;
  object["id"] = id.uuidString();
  Json list = Json::array();
  for (const auto& item : items) list.push_back(encodedItem(item));
  object["items"] = std::move(list);
  if (knownGone) object["knownGone"] = *knownGone;
  if (source) putText(object, "source", *source);
  if (subject) putText(object, "subject", *subject);
  return object.dump(2);
}

RemovalRecord RemovalRecord::decoded(std::string_view json) {
  // With exceptions switched off, a syntax error yields a discarded value, which is reported as
  // the same error type as the other failures.
  const Json object = Json::parse(json, nullptr, false);
  if (object.is_discarded()) throw DecodingError("", "The removal record is not valid JSON.");
  if (!object.is_object()) throw DecodingError("", "The removal record is not a JSON object.");
  RemovalRecord record;
  record.formatVersion = integer(required(object, "formatVersion"), "formatVersion");
  // Checked before the remaining fields, so a newer file is refused for its version and not for a
  // field whose form has changed.
  if (record.formatVersion > currentFormatVersion)
    throw DecodingError("formatVersion", "Removal record format " + std::to_string(record.formatVersion) +
                                             " is newer than this build understands.");
  const Json& id = required(object, "id");
  const auto parsed = id.is_string() ? Platform::Uuid::parse(id.get<std::string>()) : std::nullopt;
  if (!parsed) refuse("id", "is not a UUID");
  record.id = *parsed;
  record.date = dateValue(required(object, "date"), "date");
  const Json& items = required(object, "items");
  if (!items.is_array()) refuse("items", "is not a list");
  record.items.reserve(items.size());
  for (const auto& item : items) record.items.push_back(decodedItem(item));
  // Only the kind and range of the integer are checked; it is not compared with the item count, so
  // users of it must bound it themselves.
  if (const auto gone = object.find("knownGone"); gone != object.end())
    record.knownGone = integer(*gone, "knownGone");
  record.source = optionalText(object, "source");
  record.subject = optionalText(object, "subject");
  return record;
}

}  // namespace TrashKit
