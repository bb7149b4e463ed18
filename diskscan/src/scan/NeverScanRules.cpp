/*
 * Decides which folders are left out, by name (hidden, managed by a tool, or a package) and by
 * place (system trees and certain trees in a home). Comparisons with the listed trees and names
 * use lower-cased text. One check judges a whole path with everything above it; the other judges a
 * single folder met on the way down and matches trees exactly.
 */
#include "diskscan/NeverScanRules.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "diskscan/Packages.h"
#include "platform/PathText.h"
#include "platform/UnicodeText.h"

namespace DiskScanKit {
namespace {

constexpr std::array<std::string_view, 14> systemTrees = {"/System", "/Library", "/Applications", "/usr", "/bin",
                                                          "/sbin",   "/opt",     "/nix",          "/private", "/var",
                                                          "/tmp",    "/etc",     "/cores",        "/dev"};
constexpr std::array<std::string_view, 6> homeTrees = {"Library",      "Applications",           "Music/Music",
                                                       "Music/iTunes", "Music/Audio Music Apps", "Movies/TV"};
// Entries must be in lower case, because names are lower-cased before the lookup.
const std::set<std::string, std::less<>>& managedFolderNames() {
  static const std::set<std::string, std::less<>> names = {
      "node_modules", "bower_components", "jspm_packages", "venv",         "site-packages",   "dist-packages",
      "__pycache__",  "pods",             "carthage",      "deriveddata",  "elm-stuff",       "cellar",
      "caskroom",     "cvs",              "itunes media",  "media.localized", "photo booth library",
      "backups.backupdb"};
  return names;
}

// `tree` itself or a path below it.
bool isAtOrBelow(std::string_view path, std::string_view tree) {
  // The character after the prefix must be a slash, so "/usr/lib" lies below "/usr" but
  // "/usrlocal" does not.
  return path.size() >= tree.size() && path.compare(0, tree.size(), tree) == 0 &&
         (path.size() == tree.size() || path[tree.size()] == '/');
}

// The pieces of another user's home-relative part ("users/<name>/rest" -> "rest"), when
// the lower-cased path lies in a home under /Users other than the shared folder.
std::optional<std::string> relativeToSomeHome(std::string_view lowerPath) {
  const std::vector<std::string> pieces = Platform::PathText::nonEmptyComponents(lowerPath);
  // "/Users" itself and the shared folder are no one's home. A home with nothing after it gives an
  // empty string, which differs from no value.
  if (pieces.size() < 2 || pieces[0] != "users" || pieces[1] == "shared") return std::nullopt;
  std::string rest;
  for (std::size_t i = 2; i < pieces.size(); ++i) {
    if (i > 2) rest.push_back('/');
    rest += pieces[i];
  }
  return rest;
}

bool excludedName(std::string_view name) {
  return NeverScanRules::isHidden(name) || managedFolderNames().count(Platform::lowercased(name)) > 0 ||
         Packages::isPackage(name);
}

}  // namespace

NeverScanRules::NeverScanRules(std::string_view home) {
  std::string trimmed(home);
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  home_ = Platform::lowercased(trimmed);
  for (std::string_view tree : homeTrees) relativeHomeTrees_.insert(Platform::lowercased(tree));
  for (std::string_view tree : systemTrees) excludedTrees_.insert(Platform::lowercased(tree));
  for (const std::string& tree : relativeHomeTrees_)
    excludedTrees_.insert(Platform::PathText::appendingPathComponent(home_, tree));
  // The deepest home trees, such as "Music/iTunes", lie two pieces below a home. For "/Users/me"
  // that gives 2 + 2 = 4; the floor of 4 keeps other homes under /Users covered when this home is
  // shallower, such as "/".
  treeDepth_ = std::max<std::int64_t>(static_cast<std::int64_t>(Platform::PathText::nonEmptyComponents(trimmed).size()) + 2, 4);
}

bool NeverScanRules::inHomeTrees(std::string_view relative) const {
  return std::any_of(relativeHomeTrees_.begin(), relativeHomeTrees_.end(),
                     [&](const std::string& tree) { return isAtOrBelow(relative, tree); });
}

bool NeverScanRules::excludesEverything(std::string_view path) const {
  // Every piece is tested, so a path below a hidden folder or a package is excluded too.
  for (const std::string& piece : Platform::PathText::nonEmptyComponents(path))
    if (excludedName(piece)) return true;
  const std::string lower = Platform::lowercased(path);
  // A home of "/" already ends in a slash; adding another would make a prefix that no path
  // matches.
  const std::string homePrefix = home_.ends_with('/') ? home_ : home_ + "/";
  if (lower == home_) return inHomeTrees("");
  // The answer is final for paths in the home: the system trees are not consulted, so a home that
  // lies below "/var" is not excluded as a whole.
  if (lower.rfind(homePrefix, 0) == 0) return inHomeTrees(std::string_view(lower).substr(homePrefix.size()));
  if (const auto rest = relativeToSomeHome(lower)) return inHomeTrees(*rest);
  return std::any_of(systemTrees.begin(), systemTrees.end(),
                     [&](std::string_view tree) { return isAtOrBelow(lower, Platform::lowercased(tree)); });
}

bool NeverScanRules::skipsFolder(std::string_view name, std::string_view path, std::int64_t level) const {
  if (excludedName(name)) return true;
  // No listed tree lies deeper than this, so deeper folders are spared the lower-casing and the
  // lookups.
  if (level > treeDepth_) return false;
  const std::string lowerPath = Platform::lowercased(path);
  // Only the tree itself matches here, not what lies below it, so this relies on the walk not
  // entering a skipped folder.
  if (excludedTrees_.count(lowerPath)) return true;
  const auto rest = relativeToSomeHome(lowerPath);
  // The same home trees are skipped in other users' homes; an empty rest is such a home itself and
  // is not skipped.
  return rest && !rest->empty() && relativeHomeTrees_.count(*rest) > 0;
}

}  // namespace DiskScanKit
