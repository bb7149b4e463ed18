/*
 * Brings paths into one comparable spelling and compares them by whole components. normalize and
 * isUnder work on the text alone, while realPath and physicalPath ask the disk. Those two pass
 * their answer through normalize, so it can be compared with a path that was only normalised.
 */
#include "trash/DeletionGuardPaths.h"

#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/PathText.h"

namespace TrashKit::DeletionGuard {

std::string normalize(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> kept;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A relative path keeps its leading ".." parts, as nothing before them can be taken away; at
      // the root of an absolute path they vanish, so /../a gives /a.
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(part);
      }
      continue;
    }
    kept.push_back(part);
  }

  std::string result;
  result.reserve(path.size() + 8);
  if (absolute) {
    // On macOS these three are links into /private, so /tmp/a/../b becomes /private/tmp/b.
    if (!kept.empty() && (kept.front() == "var" || kept.front() == "tmp" || kept.front() == "etc"))
      result = "/private";
    if (kept.empty()) return "/";
  }
  for (size_t i = 0; i < kept.size(); ++i) {
    if (absolute || i > 0) result.push_back('/');
    result.append(kept[i]);
  }
  return result;
}

bool isUnder(std::string_view path, std::string_view root) {
  if (path == root) return true;
  if (!root.empty() && root.back() == '/') return path.starts_with(root);
  // The slash check keeps /ab from counting as under /a.
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

// The parts are views into `path`, so its string must outlive them.
std::vector<std::string_view> nonEmptyComponents(std::string_view path) {
  std::vector<std::string_view> parts;
  for (size_t pos = 0; pos < path.size();) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    if (end > pos) parts.push_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

std::optional<std::string> realPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  return normalize(resolved);
}

std::optional<std::string> physicalPath(const std::string& path) {
  const std::string last = Platform::PathText::lastPathComponent(path);
  if (last.empty() || last == "/") return std::nullopt;
  // Only the parent is resolved: if the last component is a link, the link itself is what would be
  // moved, not its target.
  const auto parent = realPath(Platform::PathText::deletingLastPathComponent(path));
  if (!parent) return std::nullopt;
  return normalize(Platform::PathText::appendingPathComponent(*parent, last));
}

}  // namespace TrashKit::DeletionGuard
