/*
 * Takes paths apart and joins them. The component and extension functions work on the text alone,
 * while standardizingPath and resolvingSymlinksInPath also ask the file system about links. Most
 * functions first trim trailing slashes, and the helpers that search for a component or an
 * extension expect such a trimmed path. Expanding "~" comes before any other step in the two that
 * resolve, since it can turn a relative path into an absolute one.
 */
#include "platform/PathText.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

namespace Platform::PathText {
namespace {

// The path without trailing slashes; the root stays "/".
std::string_view trimmed(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// Index where the last component of a trimmed path starts.
size_t lastComponentStart(std::string_view trimmedPath) {
  const size_t slash = trimmedPath.rfind('/');
  return slash == std::string_view::npos ? 0 : slash + 1;
}

// Index of the dot that starts the extension of a trimmed path, or npos.
size_t extensionDot(std::string_view trimmedPath) {
  const size_t start = lastComponentStart(trimmedPath);
  const size_t dot = trimmedPath.rfind('.');
  // A dot in an earlier component does not count, as in "/a.b/c", nor does a leading one:
  // ".profile" has no extension.
  if (dot == std::string_view::npos || dot < start || dot == start) return std::string_view::npos;
  return dot;
}

// Repeated slashes folded and the trailing one dropped (but for the root).
std::string tidied(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    // "//a///b/" becomes "/a/b/" here, and the last slash goes below.
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat does not follow the last component, so a dangling link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string lastPathComponent(std::string_view path) {
  const std::string_view t = trimmed(path);
  if (t == "/") return "/";
  return std::string(t.substr(lastComponentStart(t)));
}

std::string pathExtension(std::string_view path) {
  const std::string_view t = trimmed(path);
  const size_t dot = extensionDot(t);
  return dot == std::string_view::npos ? std::string() : std::string(t.substr(dot + 1));
}

std::string deletingLastPathComponent(std::string_view path) {
  const std::string_view t = trimmed(path);
  if (t == "/" || t.empty()) return std::string(t);
  const size_t slash = t.rfind('/');
  if (slash == std::string_view::npos) return "";
  std::string_view parent = t.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  // For "/a" the text before the slash is empty, which stands for the root.
  if (parent.empty()) return "/";
  return tidied(parent);
}

std::string deletingPathExtension(std::string_view path) {
  const std::string_view t = trimmed(path);
  const size_t dot = extensionDot(t);
  return std::string(dot == std::string_view::npos ? t : t.substr(0, dot));
}

std::string appendingPathComponent(std::string_view path, std::string_view component) {
  // Joining with a slash here would turn a relative component into an absolute path.
  if (path.empty()) return tidied(component);
  if (component.empty()) return tidied(path);
  std::string joined(path);
  joined.push_back('/');
  joined.append(component);
  return tidied(joined);
}

std::vector<std::string> pathComponents(std::string_view path) {
  std::vector<std::string> result;
  if (path.empty()) return result;
  if (path.front() == '/') result.emplace_back("/");
  size_t pos = 0;
  while (pos < path.size()) {
    while (pos < path.size() && path[pos] == '/') ++pos;
    if (pos == path.size()) break;
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    result.emplace_back(path.substr(pos, end - pos));
    pos = end;
  }
  // A trailing slash is kept as a component of its own: "/a//b/" gives "/", "a", "b", "/". The
  // size test keeps a lone "/" from being listed twice.
  if (path.size() > 1 && path.back() == '/') result.emplace_back("/");
  return result;
}

std::string expandingTildeInPath(std::string_view input) {
  std::string path(input);
  // Only "~" and "~/..." are expanded; "~name" stays as it is, and so does the tilde when HOME is
  // unset or empty.
  if (!path.empty() && path.front() == '~' && (path.size() == 1 || path[1] == '/')) {
    if (const char* home = std::getenv("HOME"); home && *home) path = std::string(home) + path.substr(1);
  }
  return path;
}

std::string standardizingPath(std::string_view input) {
  std::string path = expandingTildeInPath(input);
  const bool absolute = !path.empty() && path.front() == '/';

  std::vector<std::string> kept;
  for (const std::string& part : pathComponents(path)) {
    if (part == "/" || part == ".") continue;
    // In a relative path ".." is kept, since what it leads to depends on a folder not known here.
    if (part == ".." && absolute) {
      // The real parent: ".." after a link leads to the link target's parent.
      std::string sofar = "/";
      for (size_t i = 0; i < kept.size(); ++i) sofar += (i ? "/" : "") + kept[i];
      char resolved[PATH_MAX];
      // With /a/link pointing to /x/y, "/a/link/.." turns kept from [a, link] into [x, y], and the
      // pop below leaves "/x". Where realpath fails, the pop just drops the last name.
      if (!kept.empty() && ::realpath(sofar.c_str(), resolved) != nullptr) {
        kept = {};
        for (const std::string& p : pathComponents(resolved))
          if (p != "/") kept.push_back(p);
      }
      // ".." at the root stays at the root.
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }

  std::string result = absolute ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) result += "/";
    result += kept[i];
  }
  // "/private/tmp" becomes "/tmp" if that exists; "/private" alone has nothing left to shorten to
  // and is kept.
  if (absolute && kept.size() > 1 && kept[0] == "private") {
    std::string shorter = result.substr(std::string_view("/private").size());
    if (exists(shorter)) return shorter;
  }
  return result;
}

std::string resolvingSymlinksInPath(std::string_view input) {
  const std::string path = expandingTildeInPath(input);
  // Links in a relative path are not resolved; it is only tidied.
  if (path.empty() || path.front() != '/') return standardizingPath(path);
  // Resolve the longest prefix that exists; what follows it cannot hold a link.
  std::string resolved = "/";
  bool existing = true;
  for (const std::string& part : pathComponents(path)) {
    if (part == "/" || part == ".") continue;
    if (part == "..") {
      // While the prefix exists, its links are already resolved, so dropping the last name gives
      // the real parent.
      resolved = deletingLastPathComponent(resolved);
      continue;
    }
    resolved = appendingPathComponent(resolved, part);
    if (!existing) continue;
    char real[PATH_MAX];
    if (::realpath(resolved.c_str(), real) != nullptr) {
      resolved = real;
    } else {
      // From here on names are only appended as text, without asking realpath again.
      existing = false;
    }
  }
  // Goes through standardizingPath last, so that a "/private" prefix brought in by realpath is
  // shortened as well.
  return standardizingPath(resolved);
}

}  // namespace Platform::PathText
