#pragma once
// The path forms every guard rule compares: a lexical normal form, a containment test
// and the physical form of a path that runs through symbolic links.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace TrashKit::DeletionGuard {

/// Lexical normal form, no file-system access: empty parts and "." dropped, ".." folded
/// (kept only at the front of a relative path), and an absolute path whose first part
/// is exactly "var", "tmp" or "etc" spelled under "/private". Idempotent; "/" stays "/",
/// "" stays "", and the result never ends with "/" unless it is the root.
std::string normalize(std::string_view path);

/// True when `path` equals `root` as text or begins with `root` followed by "/" (a root
/// that already ends with "/" is taken as it is).
bool isUnder(std::string_view path, std::string_view root);

/// The non-empty components of a path, as views into it ("/a//b/" -> {"a", "b"}).
std::vector<std::string_view> nonEmptyComponents(std::string_view path);

/// realpath(3) of the path, normalised; absent when resolution fails.
std::optional<std::string> realPath(const std::string& path);

/// The path with its parent folder resolved by realpath and its last component kept as
/// it is (a link that is itself the item is not followed), normalised. Absent when the
/// last component is empty or "/", or when the parent cannot be resolved.
std::optional<std::string> physicalPath(const std::string& path);

}  // namespace TrashKit::DeletionGuard
