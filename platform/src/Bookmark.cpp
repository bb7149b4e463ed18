/*
 * Stores a path as the single entry of an encoded property list and reads it back.
 */
#include "platform/Bookmark.h"

#include "platform/PropertyList.h"

namespace Platform::Bookmark {

std::optional<std::string> make(const std::string& path) {
  return PropertyList::encode(PropertyList::Value(PropertyList::Dictionary{{"path", path}}));
}

std::optional<std::string> resolve(std::string_view data) {
  const auto value = PropertyList::decode(data);
  const auto* path = value ? value->find("path") : nullptr;
  const auto* text = path ? path->as<std::string>() : nullptr;
  // Undecodable data, a missing entry, a non-string value and an empty path all end here.
  if (text == nullptr || text->empty()) return std::nullopt;
  return *text;
}

}  // namespace Platform::Bookmark
