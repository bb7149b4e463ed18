#pragma once
// NSString's path rules (lastPathComponent, pathExtension, ...), kept in one place so
// that every library splits and joins paths the same way. Paths are raw bytes; the
// rules look only at '/' and '.', so any byte sequence is handled as it stands.
#include <string>
#include <string_view>
#include <vector>

namespace Platform::PathText {

/// The last component with trailing slashes ignored: "/tmp/" -> "tmp", "/" -> "/", "" -> "".
std::string lastPathComponent(std::string_view path);

/// The text after the last "." of the last component; "" when there is none or the
/// only dot starts the component (".profile"): "/a/b.tar.gz" -> "gz".
std::string pathExtension(std::string_view path);

/// The path less its last component: "/tmp/x" -> "/tmp", "/tmp" -> "/", "x" -> "", "/" -> "/".
std::string deletingLastPathComponent(std::string_view path);

/// The path less its extension and the dot before it: "/tmp/x.tiff" -> "/tmp/x", "/tmp/" -> "/tmp".
std::string deletingPathExtension(std::string_view path);

/// Joins with one "/" and tidies the result (repeated slashes folded, no trailing slash
/// but for the root): "/tmp/" + "x" -> "/tmp/x", "" + "x" -> "x".
std::string appendingPathComponent(std::string_view path, std::string_view component);

/// The components, with "/" standing for a leading and a trailing slash:
/// "/tmp/x/" -> {"/", "tmp", "x", "/"}.
std::vector<std::string> pathComponents(std::string_view path);

/// A leading "~" alone or before "/" replaced by the home folder ($HOME); anything else,
/// and every path when $HOME is unset, unchanged.
std::string expandingTildeInPath(std::string_view path);

/// NSString's standardizingPath: expands a leading "~" (from $HOME), folds "//" and
/// "/./", drops a trailing slash, resolves ".." of an absolute path against the real
/// parent where the path exists, and drops a leading "/private" when what remains
/// exists. Relative paths keep their "..". Touches the file system for absolute paths.
std::string standardizingPath(std::string_view path);

/// NSString's resolvingSymlinksInPath: expands a leading "~", resolves every symbolic
/// link of an absolute path as far as the path exists (the part that does not exist is
/// kept as written, with "." and ".." applied), and then drops a leading "/private" as
/// `standardizingPath` does. A relative path is only standardized. Touches the file system.
std::string resolvingSymlinksInPath(std::string_view path);

}  // namespace Platform::PathText
