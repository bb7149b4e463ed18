/*
 * Writes lists of held files as JSON, reads them back, and hashes a single file. Reading is
 * strict: a missing key, a wrong type, a number out of range or a text with a NUL byte in one
 * record rejects the whole list, so a caller never gets part of it. `encodeList` and `decoded`
 * must keep using the same keys.
 */
#include "diskscan/HeldFile.h"

#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

namespace DiskScanKit {
namespace {

using Json = nlohmann::ordered_json;

// Reads the integer under `key`, and fails when it is absent, not an integer or too large or small
// for Number. A user of 4294967296 is refused rather than cut to 0. On failure `into` is left as
// it was.
template <typename Number>
bool read(const Json& object, const char* key, Number& into) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_integer()) return false;
  // The library keeps non-negative numbers it parses as unsigned. Reading them so lets an inode
  // above the signed 64-bit maximum through unchanged.
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<Number>::max())) return false;
    into = static_cast<Number>(value);
    return true;
  }
  const auto value = found->get<std::int64_t>();
  if constexpr (std::is_unsigned_v<Number>) {
    // The sign is tested first, because the cast would turn -1 into a huge value.
    if (value < 0 || static_cast<std::uint64_t>(value) > std::numeric_limits<Number>::max()) return false;
  } else {
    if (value < std::numeric_limits<Number>::min() || value > std::numeric_limits<Number>::max()) return false;
  }
  into = static_cast<Number>(value);
  return true;
}

// A text that came over the wire: one with a NUL byte would name another file once used.
bool read(const Json& value, std::string& into) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.find('\0') != std::string::npos) return false;
  into = text;
  return true;
}

bool read(const Json& object, const char* key, std::string& into) {
  const auto found = object.find(key);
  return found != object.end() && read(*found, into);
}

std::optional<HeldFile> decoded(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  HeldFile file;
  if (!read(object, "pid", file.pid) || !read(object, "program", file.program) || !read(object, "user", file.user) ||
      !read(object, "bytes", file.bytes) || !read(object, "device", file.device) ||
      !read(object, "inode", file.inode) || !read(object, "path", file.path))
    return std::nullopt;
  // The one optional key: absent or null leaves it empty, but any other value must be a valid
  // text.
  if (const auto found = object.find("executable"); found != object.end() && !found->is_null()) {
    if (!read(*found, file.executable.emplace())) return std::nullopt;
  }
  return file;
}

}  // namespace

std::optional<std::string> HeldFile::encodeList(const std::vector<HeldFile>& files) {
  Json list = Json::array();
  for (const HeldFile& file : files) {
    Json object = Json::object();
    object["pid"] = file.pid;
    object["program"] = file.program;
    // Left out when there is none, which `decoded` accepts.
    if (file.executable) object["executable"] = *file.executable;
    object["user"] = file.user;
    object["bytes"] = file.bytes;
    object["device"] = file.device;
    object["inode"] = file.inode;
    object["path"] = file.path;
    list.push_back(std::move(object));
  }
  // It is `dump` that checks the encoding, so one bad text fails the whole list here.
  try {
    return list.dump();
  } catch (const Json::exception&) {
    return std::nullopt;  // a text that is not valid UTF-8
  }
}

std::optional<std::vector<HeldFile>> HeldFile::decodeList(std::string_view json) {
  // With exceptions turned off, malformed text gives a discarded value, which is not an array and
  // so fails the next test. "[]" is valid and gives an empty list.
  const Json document = Json::parse(json.begin(), json.end(), nullptr, false);
  if (!document.is_array()) return std::nullopt;
  std::vector<HeldFile> files;
  files.reserve(document.size());
  for (const Json& object : document) {
    auto file = decoded(object);
    if (!file) return std::nullopt;
    files.push_back(std::move(*file));
  }
  return files;
}

}  // namespace DiskScanKit

// Mixes in the eight fields that the JSON carries. Each step also shifts the seed so far into the
// result, so the order of fields matters and equal values in two fields do not simply cancel out.
std::size_t std::hash<DiskScanKit::HeldFile>::operator()(const DiskScanKit::HeldFile& file) const noexcept {
  std::size_t seed = 0;
  const auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
  mix(std::hash<std::int32_t>{}(file.pid));
  mix(std::hash<std::string>{}(file.program));
  mix(std::hash<std::optional<std::string>>{}(file.executable));
  mix(std::hash<std::uint32_t>{}(file.user));
  mix(std::hash<std::int64_t>{}(file.bytes));
  mix(std::hash<std::int32_t>{}(file.device));
  mix(std::hash<std::uint64_t>{}(file.inode));
  mix(std::hash<std::string>{}(file.path));
  return seed;
}
