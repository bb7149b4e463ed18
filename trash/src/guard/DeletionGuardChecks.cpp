/*
 * Answers questions about a path from the names in it and from the disk, for orderedRefusal to
 * turn into refusals. The path walkers split a normalised path into components and rebuild it one
 * component at a time, testing the levels as they go. A property list or folder that cannot be
 * read counts as no match.
 */
#include "trash/DeletionGuardChecks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "diskscan/Packages.h"
#include "platform/DecisionFile.h"
#include "platform/FileIO.h"
#include "platform/MainBundle.h"
#include "platform/PropertyList.h"
#include "trash/DeletionGuardPaths.h"

namespace TrashKit::DeletionGuard {

namespace {

// Only `text` is folded, so `lowerPrefix` must already be lowercase. Only A to Z change, whatever
// the locale.
bool startsWithAsciiCaseless(std::string_view text, std::string_view lowerPrefix) {
  if (text.size() < lowerPrefix.size()) return false;
  for (size_t i = 0; i < lowerPrefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerPrefix[i]) return false;
  }
  return true;
}

}  // namespace

// The view points into the info dictionary's string and is no copy; it is absent when the key is
// missing or its value is not a string.
std::optional<std::string_view> ownBundleIdentifier() {
  const auto* identifier = Platform::MainBundle::infoDictionary().find("CFBundleIdentifier");
  const std::string* text = identifier ? identifier->as<std::string>() : nullptr;
  if (!text) return std::nullopt;
  return *text;
}

std::optional<PlainFile> openPlainFile(const std::string& path) { return Platform::openDecisionFile(path); }

bool isApplesAudioBundle(const std::string& folder, uid_t owner) {
  // Whose file it is decides before a byte of it is read: another account's Info.plist
  // is never parsed as root.
  const auto opened = Platform::openDecisionFile(folder + "/Contents/Info.plist");
  if (!opened || opened->info().st_uid != owner) return false;
  const auto plist = Platform::readDecisionFile(*opened, infoPlistLimit);
  if (!plist) return false;
  const auto list = Platform::PropertyList::decode(plist->bytes);
  if (!list || !list->as<Platform::PropertyList::Dictionary>()) return false;
  const auto* identifier = list->find("CFBundleIdentifier");
  const auto* text = identifier ? identifier->as<std::string>() : nullptr;
  // The final dot matters: "COM.Apple.x" matches, "com.appleseed.x" does not.
  return text && startsWithAsciiCaseless(*text, "com.apple.");
}

bool isUbiquitous(const std::string&) { return false; }

bool isPartOfOllamaModel(const std::string& path) {
  const std::string normal = normalize(path);
  const std::vector<std::string_view> parts = nonEmptyComponents(normal);
  if (parts.size() < 2) return false;
  std::string folder;
  for (size_t i = 1; i < parts.size(); ++i) {
    folder += "/";
    folder += parts[i - 1];
    // The folder is listed only when the component below it has a telling name: for /m/blobs/x,
    // `folder` is /m when parts[1] is "blobs".
    if (parts[i] != "blobs" && !parts[i].starts_with("manifests")) continue;
    bool blobs = false, manifests = false;
    for (const std::string& name : Platform::folderNames(folder).value_or(std::vector<std::string>{})) {
      blobs = blobs || name == "blobs";
      manifests = manifests || (name.size() > 9 && name.starts_with("manifests"));
    }
    if (blobs && manifests) return true;
  }
  return false;
}

bool isInsideBundleNamedByIdentifier(const std::string& path) {
  const std::string normal = normalize(path);
  const std::vector<std::string_view> parts = nonEmptyComponents(normal);
  if (parts.size() < 2) return false;
  std::string prefix;
  // Stops before the last component, so a bundle does not count as inside itself: /A/B/c tries /A
  // and /A/B.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    prefix += "/";
    prefix += parts[i];
    std::optional<std::string_view> before;
    if (i > 0) before = parts[i - 1];
    if (!DiskScanKit::Packages::isPackage(parts[i]) || !DiskScanKit::Packages::isContainerName(parts[i], before))
      continue;
    // Info.plist lies under Contents in macOS apps, at the top of flat bundles and under Resources
    // in frameworks. With lstat a broken link counts as well.
    for (const char* marker : {"/Contents/Info.plist", "/Info.plist", "/Resources/Info.plist"}) {
      struct stat st;
      if (::lstat((prefix + marker).c_str(), &st) == 0) return true;
    }
  }
  return false;
}

}  // namespace TrashKit::DeletionGuard
