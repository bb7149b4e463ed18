/*
 * Decides whether a path may go to the Trash through the privileged route, and judges the Trash
 * folder that would receive it. A candidate passes pathRefusal, which compares path text and calls
 * isApples for items that look like the system's own, and only then does takes look at the disk
 * for the owner. Refusals are optional messages, so an empty result means no objection. wouldMove
 * runs the same test with the built-in roots and root as the owner, once the feature is enabled.
 */
#include "trash/PrivilegedTrashRules.h"

#include <sys/stat.h>

#include "diskscan/Packages.h"
#include "platform/UnicodeText.h"
#include "trash/DeletionGuard.h"
#include "trash/PrivilegedTrash.h"

namespace TrashKit::PrivilegedTrash {

namespace {

// Strictly inside: not equal, and the folder's text (with its own trailing "/" when it
// has one) followed by "/" begins the path.
bool isStrictlyInside(std::string_view path, std::string_view folder) {
  return path != folder && DeletionGuard::isUnder(path, folder);
}

// Uses lstat, so a symbolic link is judged by its own owner and not by its target's. A path that
// can't be examined counts as not owned.
bool lstatOwnedBy(const std::string& path, uid_t owner) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && st.st_uid == owner;
}

}  // namespace

// Runs the checks in order and answers the first objection: plain form, permitted place, system
// parts, then the general deletion rules.
std::optional<std::string> pathRefusal(const std::string& path, const std::string& home,
                                       const std::optional<std::string>& appBundle,
                                       const std::vector<std::string>& roots) {
  // The later tests compare text by prefix, so the path must be absolute and already equal to its
  // normalized form.
  if (!path.starts_with('/') || path != DeletionGuard::normalize(path)) return notPlainPathFailure;

  const std::string normalHome = DeletionGuard::normalize(home);
  bool inside = isStrictlyInside(path, normalHome);
  // Stops at the first root that holds the path. A root itself is refused: "/opt" is not strictly
  // inside "/opt", but "/opt/tool" is.
  for (size_t i = 0; !inside && i < roots.size(); ++i) inside = isStrictlyInside(path, roots[i]);
  if (!inside) return outsidePlacesFailure;

  const std::string lower = Platform::lowercased(path);
  // Looks at each component, so "/Library/Caches/com.apple.x/data" is refused for its middle part,
  // whatever its letter case.
  for (const std::string_view part : DeletionGuard::nonEmptyComponents(lower))
    if (part.starts_with("com.apple.")) return partOfSystemFailure;

  // Gathers every system tree into one list, because the loop below compares them all in lower
  // case.
  std::vector<std::string> systemFolders(appleFolders);
  systemFolders.insert(systemFolders.end(), DeletionGuard::protectedTrees.begin(), DeletionGuard::protectedTrees.end());
  for (std::string& tree : DeletionGuard::protectedUserTrees(normalHome)) systemFolders.push_back(std::move(tree));
  systemFolders.emplace_back("/usr");
  for (const std::string& folder : systemFolders) {
    if (!DeletionGuard::isUnder(lower, Platform::lowercased(folder))) continue;
    // "/usr" is refused except for its "/usr/local" branch: "/usr/bin/x" stops here, while
    // "/usr/local/bin/x" goes on to the next folder.
    if (folder == "/usr" && DeletionGuard::isUnder(lower, "/usr/local")) continue;
    return partOfSystemFailure;
  }

  if (isApples(path, normalHome, roots)) return partOfSystemFailure;

  std::optional<std::string_view> bundle;
  if (appBundle) bundle = *appBundle;
  if (const auto refusal = DeletionGuard::staticRefusal(path, normalHome, bundle, DeletionGuard::ownBundleIdentifier()))
    return std::string(explanation(*refusal));
  return std::nullopt;
}

// Judges by name and place alone whether an item belongs to the system. Home is exempt, and a path
// inside no root answers false.
bool isApples(const std::string& path, const std::string& home, const std::vector<std::string>& roots) {
  const std::string lower = Platform::lowercased(path);
  // Tested first, since this folder lies directly in "/Applications" and no name rule below would
  // catch it.
  if (lower == "/applications/utilities") return true;
  if (DeletionGuard::isUnder(lower, Platform::lowercased(home))) return false;

  const std::string* root = nullptr;
  for (const std::string& candidate : roots) {
    if (isStrictlyInside(path, candidate)) {
      root = &candidate;
      break;
    }
  }
  if (!root) return false;

  // Drops the root's text and keeps the components below it: "/Library/Logs/Foo/a.log" leaves
  // "Foo" and "a.log".
  const std::vector<std::string_view> rest =
      DeletionGuard::nonEmptyComponents(std::string_view(path).substr(root->size()));
  if (rest.empty()) return false;
  const std::string_view first = rest.front();
  if (first.starts_with('.')) return true;
  if (appleNames.contains(Platform::lowercased(first))) return true;
  // In Preferences the first component decides at any depth; in Logs and Caches, the next test
  // applies only to items directly in the folder.
  if (*root == "/Library/Preferences" && !DiskScanKit::Packages::isNamedByIdentifier(first)) return true;
  if (rest.size() == 1 && (*root == "/Library/Logs" || *root == "/Library/Caches") &&
      !DiskScanKit::Packages::isNamedByIdentifier(first))
    return true;
  for (const std::string_view part : rest) {
    const std::string lowerPart = Platform::lowercased(part);
    if (lowerPart.starts_with("apple")) return true;
    for (const std::string& prefix : appleIdentifierPrefixes)
      if (lowerPart.starts_with(prefix)) return true;
  }
  return false;
}

// With lstat, a symbolic link standing in for the Trash is not a directory and so is refused, even
// if it leads to one.
std::optional<std::string> trashRefusal(const std::string& trash, uid_t user) {
  struct stat st;
  if (::lstat(trash.c_str(), &st) != 0) return trashMissingFailure;
  if (!S_ISDIR(st.st_mode) || st.st_uid != user) return trashNotYoursFailure;
  return std::nullopt;
}

bool takes(const DeletionCandidate& candidate, const std::string& home, const std::optional<std::string>& appBundle,
           uid_t owner, const std::vector<std::string>& roots) {
  return !pathRefusal(candidate.path, home, appBundle, roots) && lstatOwnedBy(candidate.path, owner);
}

// The enabled switch is asked first, so nothing on disk is read while the feature is off. Owner 0
// limits this to items that belong to root.
bool wouldMove(const DeletionCandidate& candidate, const std::string& home,
               const std::optional<std::string>& appBundle) {
  return isEnabled() && takes(candidate, home, appBundle, 0, roots);
}

}  // namespace TrashKit::PrivilegedTrash
