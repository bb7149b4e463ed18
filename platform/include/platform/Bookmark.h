#pragma once
// Bookmark data of a file: stands in for URL bookmark data and its resolution without
// user interaction and without mounting volumes. Linux has no bookmarks; here a
// bookmark is a binary property list dictionary whose "path" holds the item's path, and
// resolving it answers that path. What differs from macOS: an item that was moved or
// renamed is not followed to its new place.
#include <optional>
#include <string>
#include <string_view>

namespace Platform::Bookmark {

/// Bookmark data for the item at `path` (the item need not exist); absent when the path
/// holds a NUL byte or is not valid UTF-8.
std::optional<std::string> make(const std::string& path);

/// The path the bookmark data points at; absent when the data is no bookmark.
std::optional<std::string> resolve(std::string_view data);

}  // namespace Platform::Bookmark
