/*
 * Records the size of each large enough folder in a scanned tree by path, and converts that record
 * to and from JSON. One constructor walks a live tree and another takes ready-made fields; both
 * drop entries below the minimum size and sort the unread folders. json() writes the text by hand
 * in a fixed key order, while fromJSON() and SnapshotJSON::header() read it through the JSON
 * library and the small checking helpers. Input that breaks the format raises a DecodingError
 * naming the kind of problem and the key, and a snapshot that cannot be written raises an
 * EncodingError.
 */
#include "diskscan/ScanSnapshot.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "snapshots/SnapshotJSON.h"
#include "diskscan/TreeAccess.h"
#include "platform/UnicodeText.h"

namespace DiskScanKit {
namespace {

using Json = nlohmann::json;
using Kind = ScanSnapshot::DecodingError::Kind;

// A folder waiting to be visited, with its path when that is recorded ("" when not). It
// holds its node (but the root, which the caller holds): an edit may run at a turn and
// free what it took out of the tree.
struct Pending {
  FileNode::Ptr held;
  const FileNode* node;
  std::string path;
  // False when the folder is below the minimum, has a name that is not valid UTF-8, or sits under
  // a folder that is itself not known. It then gets no entry, but its children are still visited.
  bool known;
};

std::string childPath(const std::string& parent, std::string_view name) {
  std::string path;
  path.reserve(parent.size() + 1 + name.size());
  // The root path already is a slash, so it is left out: "/" and "usr" give "/usr", not "//usr".
  if (parent != "/") path += parent;
  path += '/';
  path += name;
  return path;
}

// A missing key and a null value are reported as different kinds. The result refers into `object`,
// which must outlive it.
const Json& required(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) throw ScanSnapshot::DecodingError(Kind::keyNotFound, key, std::string("No value for key \"") + key + "\".");
  if (found->is_null()) throw ScanSnapshot::DecodingError(Kind::typeMismatch, key, std::string("Null found for key \"") + key + "\".");
  return *found;
}

std::int64_t integer(const Json& value, const std::string& key) {
  // A number written with a fraction, such as 3.0, is parsed as floating point and refused. The
  // library keeps large positive integers as unsigned, so 9223372036854775808 is caught here
  // instead of wrapping to a negative size.
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      throw ScanSnapshot::DecodingError(Kind::dataCorrupted, key, "Number " + value.dump() + " does not fit in a signed 64-bit integer.");
    return value.get<std::int64_t>();
  }
  throw ScanSnapshot::DecodingError(Kind::typeMismatch, key, "Expected a whole number for key \"" + key + "\" but found " + value.type_name() + ".");
}

// No path holds a NUL byte: one that does would name another file once it is used.
const std::string& withoutNUL(const std::string& path, const std::string& key) {
  if (path.find('\0') != std::string::npos)
    throw ScanSnapshot::DecodingError(Kind::dataCorrupted, key, "A path under key \"" + key + "\" holds a NUL character.");
  return path;
}

const std::string& text(const Json& value, const std::string& key) {
  if (!value.is_string())
    throw ScanSnapshot::DecodingError(Kind::typeMismatch, key, "Expected a string for key \"" + key + "\" but found " + value.type_name() + ".");
  // Returns a reference into `value` rather than a copy, so the document must stay alive while it
  // is used.
  return withoutNUL(value.get_ref<const std::string&>(), key);
}

double number(const Json& value, const std::string& key) {
  if (!value.is_number())
    throw ScanSnapshot::DecodingError(Kind::typeMismatch, key, "Expected a number for key \"" + key + "\" but found " + value.type_name() + ".");
  return value.get<double>();
}

Json parse(std::string_view json, const Json::parser_callback_t& callback = nullptr) {
  try {
    Json document = Json::parse(json.begin(), json.end(), callback);
    if (!document.is_object())
      throw ScanSnapshot::DecodingError(Kind::typeMismatch, "", std::string("Expected an object but found ") + document.type_name() + ".");
    // The library's own exceptions are translated below, so callers need to handle just
    // DecodingError.
    return document;
  } catch (const Json::exception& error) {
    throw ScanSnapshot::DecodingError(Kind::notJSON, "", error.what());
  }
}

// Reads "formatVersion" and refuses a newer one before anything else is looked at.
std::int64_t version(const Json& document) {
  const std::int64_t version = integer(required(document, "formatVersion"), "formatVersion");
  if (version > ScanSnapshot::currentFormatVersion)
    throw ScanSnapshot::DecodingError(Kind::dataCorrupted, "formatVersion", SnapshotJSON::newerFormatText(version));
  return version;
}

void appendInteger(std::string& out, std::int64_t value) {
  // The longest value, the lowest 64-bit integer, takes 20 characters with its sign.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void requireUTF8(std::string_view path) {
  if (!Platform::isValidUTF8(path))
    throw ScanSnapshot::EncodingError("A path is not valid UTF-8 and cannot be stored in a snapshot: " +
                                      Platform::replacingInvalidUTF8(path));
}

}  // namespace

namespace SnapshotJSON {

std::string newerFormatText(std::int64_t version) {
  return "Snapshot format " + std::to_string(version) + " is newer than this build understands.";
}

void appendString(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto c = static_cast<unsigned char>(text[at]);
    // Bytes that need no escape, including those of multi-byte UTF-8 characters, are left in the
    // current run and copied together when an escape or the end is reached.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(plain, at - plain));
    plain = at + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        // The two hex digits come from the high and low half of the byte: 0x1B ends in "1b".
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
  }
  // Copies what follows the last escape. If the text ends in an escaped character, `plain` equals
  // its length and this adds nothing.
  out.append(text.substr(plain));
  out += '"';
}

Header header(std::string_view json) {
  // The folder map can be large: the parser passes over it without keeping it.
  const Json document = parse(json, [](int depth, Json::parse_event_t event, Json& parsed) {
    // Depth 1 means a key of the outermost object, so a nested key of the same name is kept. The
    // skipped text is still parsed, and a syntax error inside it still fails.
    return !(depth == 1 && event == Json::parse_event_t::key && parsed == "entries");
  });
  Header header;
  // The version is reported without being compared with the current one, so a caller can show the
  // summary of a newer snapshot that fromJSON() would refuse.
  header.formatVersion = integer(required(document, "formatVersion"), "formatVersion");
  header.rootPath = text(required(document, "rootPath"), "rootPath");
  header.date = Platform::Date(number(required(document, "date"), "date"));
  header.totalBytes = integer(required(document, "totalBytes"), "totalBytes");
  return header;
}

}  // namespace SnapshotJSON

ScanSnapshot::ScanSnapshot(const FileNode& root, Platform::Date date, std::int64_t minimumBytes)
    : date_(date), minimumBytes_(minimumBytes < 1 ? 0 : minimumBytes) {
  const std::int64_t minimum = minimumBytes_;
  TreeAccess::shared().walk([&] {
    rootPath_ = root.path();
    totalBytes_ = root.totalBytes();
    // A root that is a single file has a path and a total but no entries.
    if (!root.isDirectory()) return;
    const bool rootStorable = Platform::isValidUTF8(rootPath_);
    TreeTurns turns;
    std::vector<Pending> stack;
    const bool rootKnown = rootStorable && root.totalBytes() >= minimum;
    // The root is recorded like any other folder if it qualifies. Its `held` is null because the
    // caller keeps it alive.
    stack.push_back({nullptr, &root, rootKnown ? rootPath_ : std::string(), rootKnown});
    while (!stack.empty()) {
      Pending folder = std::move(stack.back());
      stack.pop_back();
      turns.step();
      if (folder.known) entries_[folder.path] = folder.node->totalBytes();
      for (const FileNode::Ptr& child : folder.node->children()) {
        if (!child->isDirectory()) continue;
        // Such a folder is listed whatever its size, and it gets no entry and is not entered.
        // Under a folder without a recorded path, the node supplies its full path itself.
        if (child->contentsUnknown()) {
          std::string path = folder.known ? childPath(folder.path, child->name()) : child->path();
          // A path that is not valid UTF-8 is left out, because json() would otherwise refuse the
          // whole snapshot.
          if (Platform::isValidUTF8(path)) unreadFolders_.push_back(std::move(path));
          continue;
        }
        // Checking the name alone is enough, since the parent's path was already found valid. With
        // a minimum of 100, a folder of 80 is not known, and neither is anything below it.
        const bool known = folder.known && child->totalBytes() >= minimum && Platform::isValidUTF8(child->name());
        // Folders that are not known are pushed too, because unread folders may lie beneath them.
        stack.push_back({child, child.get(), known ? childPath(folder.path, child->name()) : std::string(), known});
      }
    }
  });
  // Sizes are read again when a folder leaves the stack, after a turn at which an edit may have
  // run, so an entry can have shrunk below the minimum since it was pushed.
  std::erase_if(entries_, [&](const auto& entry) { return entry.second < minimum; });
  // Sorting makes the list independent of the order in which the stack visited the folders.
  std::stable_sort(unreadFolders_.begin(), unreadFolders_.end());
}

ScanSnapshot::ScanSnapshot(Fields fields)
    : rootPath_(std::move(fields.rootPath)),
      date_(fields.date),
      totalBytes_(fields.totalBytes),
      minimumBytes_(std::max<std::int64_t>(fields.minimumBytes, 0)),
      entries_(std::move(fields.entries)),
      unreadFolders_(std::move(fields.unreadFolders)) {
  // Compares with the member, not the field passed in, because the member has already been raised
  // to at least 0.
  std::erase_if(entries_, [&](const auto& entry) { return entry.second < minimumBytes_; });
  std::stable_sort(unreadFolders_.begin(), unreadFolders_.end());
}

std::string ScanSnapshot::json() const {
  // JSON has no NaN or infinity; writing null in their place would store a date that
  // cannot be read back.
  if (!std::isfinite(date_.secondsSinceReferenceDate))
    throw EncodingError("The snapshot's date is not a finite number.");
  requireUTF8(rootPath_);
  // An estimate: an entry takes two quotes, a colon, a comma and up to 20 characters of number, 24
  // in all, and an unread path two quotes and a comma. Escapes can make the text longer, and the
  // string then grows.
  std::size_t size = 160 + rootPath_.size();
  for (const auto& [path, bytes] : entries_) size += path.size() + 24;
  for (const std::string& path : unreadFolders_) size += path.size() + 3;
  std::string out;
  out.reserve(size);
  // Keys in sorted order; the map keeps the entries sorted by bytes.
  out += "{\"date\":";
  char digits[32];
  // Without a precision, std::to_chars writes the shortest digits that read back as the same
  // double, so the date survives a round trip.
  out.append(digits, std::to_chars(digits, digits + sizeof digits, date_.secondsSinceReferenceDate).ptr);
  out += ",\"entries\":{";
  bool first = true;
  for (const auto& [path, bytes] : entries_) {
    requireUTF8(path);
    if (!first) out += ',';
    first = false;
    SnapshotJSON::appendString(out, path);
    out += ':';
    appendInteger(out, bytes);
  }
  out += "},\"formatVersion\":";
  appendInteger(out, formatVersion_);
  out += ",\"minimumBytes\":";
  appendInteger(out, minimumBytes_);
  out += ",\"rootPath\":";
  SnapshotJSON::appendString(out, rootPath_);
  out += ",\"totalBytes\":";
  appendInteger(out, totalBytes_);
  out += ",\"unreadFolders\":[";
  first = true;
  for (const std::string& path : unreadFolders_) {
    requireUTF8(path);
    if (!first) out += ',';
    first = false;
    SnapshotJSON::appendString(out, path);
  }
  out += "]}";
  return out;
}

ScanSnapshot ScanSnapshot::fromJSON(std::string_view json) {
  const Json document = parse(json);
  ScanSnapshot snapshot;
  // Checked before the other keys, so a newer format is reported as such and not as a missing or
  // mistyped key.
  snapshot.formatVersion_ = version(document);
  snapshot.rootPath_ = text(required(document, "rootPath"), "rootPath");
  snapshot.date_ = Platform::Date(number(required(document, "date"), "date"));
  snapshot.totalBytes_ = integer(required(document, "totalBytes"), "totalBytes");
  // Values are taken as stored: reading neither filters the entries by this minimum nor sorts the
  // unread folders.
  snapshot.minimumBytes_ = integer(required(document, "minimumBytes"), "minimumBytes");
  const Json& entries = required(document, "entries");
  if (!entries.is_object())
    throw DecodingError(Kind::typeMismatch, "entries", std::string("Expected an object for key \"entries\" but found ") + entries.type_name() + ".");
  for (const auto& [path, bytes] : entries.items())
    snapshot.entries_.emplace(withoutNUL(path, "entries"), integer(bytes, "entries"));
  // This key is optional: when it is missing or null the list stays empty, whereas the keys above
  // are required. Any other value that is not an array is an error.
  const auto unread = document.find("unreadFolders");
  if (unread != document.end() && !unread->is_null()) {
    if (!unread->is_array())
      throw DecodingError(Kind::typeMismatch, "unreadFolders", std::string("Expected an array for key \"unreadFolders\" but found ") + unread->type_name() + ".");
    snapshot.unreadFolders_.reserve(unread->size());
    for (const Json& path : *unread) snapshot.unreadFolders_.push_back(text(path, "unreadFolders"));
  }
  return snapshot;
}

}  // namespace DiskScanKit
