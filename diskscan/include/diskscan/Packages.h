#pragma once
// Recognition of packages and bundles by name, and of the identifier-named data folders
// that applications keep inside the per-app folders ("Containers", "Caches", ...).
// Pure functions of their arguments: no disk access, no logging, safe from any thread.
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "diskscan/FileNode.h"

namespace DiskScanKit::Packages {

/// The 53 lower-case extensions (without the dot) that make a name a package's.
/// Built once on first use, read-only afterwards.
const std::set<std::string, std::less<>>& extensions();

/// The 7 per-app folder names, compared exactly, in which an identifier-named folder is
/// an application's data folder. Built once on first use, read-only afterwards.
const std::set<std::string, std::less<>>& identifierFolders();

/// True when the name has a "." that is not its first character, a non-empty text after
/// the last ".", and that text, lower-cased, is one of `extensions()`.
/// "Tool.APP" and "archive.tar.app" are packages; ".app", "Tool." and "Tool" are not.
bool isPackage(std::string_view named);

/// True when the name is built like a bundle identifier: at least three pieces between
/// dots, the first of ASCII a-z only, every piece non-empty and of ASCII letters, digits,
/// "-" and "_". "com.example.x" is; "com.example", "Com.example.x" and "com.example.x." are not.
bool isNamedByIdentifier(std::string_view name);

/// True when the parent is given, is exactly one of `identifierFolders()`, and the name
/// is built like an identifier.
bool isContainerName(std::string_view name, std::optional<std::string_view> in);

/// True when the node is an application's data folder: its parent (while it lives) is
/// one of `identifierFolders()`, its name is built like an identifier, and no child is
/// named "Contents", "Info.plist" or "Resources" (a node with no children qualifies).
/// Reads the node's name, parent and children: call inside a walk of the tree's access
/// when other threads may change the tree.
bool isContainerNamedByIdentifier(const FileNode& node);

/// True when the node's name is a package's and the node is not an application's data
/// folder. Same access rule as `isContainerNamedByIdentifier`.
bool isPackage(const FileNode& node);

/// True when some folder on the path other than its last component has a package name
/// (empty components ignored). Makes no exception for identifier-named data folders.
bool isInsidePackage(std::string_view path);

}  // namespace DiskScanKit::Packages
