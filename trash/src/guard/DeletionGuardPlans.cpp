/*
 * Decides which candidates may be deleted and whether the helper could move them. orderedRefusal
 * runs the checks in a fixed order and returns the first refusal; plan and goesByFinder build on
 * it. A candidate stopped by permission is judged a second time with assumingPermission when the
 * helper takes it, since the permission check stands before others. plan drops nested candidates
 * before it judges the rest.
 */
#include <sys/stat.h>

#include <algorithm>

#include "platform/FileChecks.h"
#include "platform/UnicodeText.h"
#include "trash/DeletionGuard.h"
#include "trash/DeletionGuardChecks.h"
#include "trash/PrivilegedTrashRules.h"
#include "trash/SystemExtensionsInside.h"

namespace TrashKit::DeletionGuard {

namespace {

std::optional<std::string_view> viewOf(const std::optional<std::string>& text) {
  if (text) return std::string_view(*text);
  return std::nullopt;
}

// The default test copies home and bundlePath into the lambda, so it does not depend on how long
// the arguments live.
HelperTest helperTestFor(const HelperTest& given, const std::string& home,
                         const std::optional<std::string>& bundlePath) {
  if (given) return given;
  return [home, bundlePath](const DeletionCandidate& candidate) {
    return PrivilegedTrash::wouldMove(candidate, home, bundlePath);
  };
}


}  // namespace

std::optional<DeletionRefusal> orderedRefusal(const std::string& path, bool isDirectory, const Judging& judging) {
  const std::optional<std::string_view> bundleIdentifier = ownBundleIdentifier();
  if (const auto refused = staticRefusal(path, judging.home, judging.bundlePath, bundleIdentifier)) return refused;
  const std::string normal = normalize(path);
  const auto physical = physicalPath(path);
  // A linked parent can make a path lead somewhere other than its text says, so the place it
  // really names has to pass the static rules too.
  if (physical && *physical != normal) {
    if (const auto refused = staticRefusal(*physical, judging.home, judging.bundlePath, bundleIdentifier))
      return refused;
  }
  if (isInsideBundleNamedByIdentifier(path) || (physical && isInsideBundleNamedByIdentifier(*physical)))
    return DeletionRefusal::insidePackage;

  struct stat st;
  // lstat does not follow a link, so a folder replaced by a link to a folder gives typeChanged.
  if (::lstat(path.c_str(), &st) != 0) return DeletionRefusal::missing;
  const bool isFolder = S_ISDIR(st.st_mode);
  if (isDirectory != isFolder) return DeletionRefusal::typeChanged;
  if (judging.sameItem) {
    if (const auto refused = judging.sameItem(st)) return refused;
  }

  if (isFolder) {
    const std::string& judged = physical ? *physical : normal;
    // Both sides are normalised and lowercased, so neither letter case nor a missing /private
    // prefix hides a match.
    if (isUnder(Platform::lowercased(judged), Platform::lowercased(normalize(judging.audioFolder))) &&
        isApplesAudioBundle(judged, judging.systemOwner))
      return DeletionRefusal::systemPath;
  }
  if (!judging.assumingPermission) {
    if (!Platform::isDeletable(path)) return DeletionRefusal::notPermitted;
    // Moving a folder to another parent rewrites its ".." entry, which takes write permission on
    // the folder itself.
    if (isFolder && !Platform::isWritable(path)) return DeletionRefusal::notPermitted;
  }
  // The checks from here on come after the permission step, so a notPermitted answer says nothing
  // about them.
  if (isFolder && !SystemExtensionsInside::installed(path, judging.extensionDatabase).empty())
    return DeletionRefusal::carriesSystemExtension;
  if (isUbiquitous(path)) return DeletionRefusal::iCloud;
  if (isPartOfOllamaModel(path)) return DeletionRefusal::modelInOllama;
  return std::nullopt;
}

std::optional<DeletionRefusal> refusal(const DeletionCandidate& candidate, const Judging& judging) {
  return orderedRefusal(candidate.path, candidate.isDirectory, judging);
}

DeletionPlan plan(const std::vector<DeletionCandidate>& candidates, const std::string& home,
                  const std::optional<std::string>& bundlePath, const std::string& extensionDatabase,
                  const HelperTest& helperTakes) {
  const HelperTest helper = helperTestFor(helperTakes, home, bundlePath);
  const Judging own{.home = home, .bundlePath = viewOf(bundlePath), .extensionDatabase = extensionDatabase};
  Judging byHelper = own;
  byHelper.assumingPermission = true;
  DeletionPlan result;
  for (const DeletionCandidate& candidate : collapseNested(candidates)) {
    auto refused = refusal(candidate, own);
    // The second verdict replaces the first: it is either empty, which allows the item, or the
    // refusal that permission had hidden.
    if (refused == DeletionRefusal::notPermitted && helper(candidate)) refused = refusal(candidate, byHelper);
    if (refused)
      result.refused.push_back({candidate, *refused});
    else
      result.allowed.push_back(candidate);
  }
  return result;
}

// True when the first refusal is permission and the helper cannot step in, either because it does
// not take the item or because another check refuses it even with permission assumed.
bool goesByFinder(const DeletionCandidate& candidate, const std::string& home,
                  const std::optional<std::string>& bundlePath, const HelperTest& helperTakes) {
  const Judging own{.home = home, .bundlePath = viewOf(bundlePath)};
  if (refusal(candidate, own) != DeletionRefusal::notPermitted) return false;
  if (!helperTestFor(helperTakes, home, bundlePath)(candidate)) return true;
  Judging byHelper = own;
  byHelper.assumingPermission = true;
  return refusal(candidate, byHelper).has_value();
}

// Sorting by length puts a folder ahead of what lies in it. Given /a/b and then the folder /a, the
// counts 4 and 2 bring /a to the front, and /a/b is dropped when its turn comes. Candidates of
// equal length keep their given order.
std::vector<DeletionCandidate> collapseNested(const std::vector<DeletionCandidate>& candidates) {
  std::vector<DeletionCandidate> sorted(candidates);
  std::vector<std::pair<size_t, size_t>> order;  // (characters, given position)
  for (size_t i = 0; i < candidates.size(); ++i) order.emplace_back(Platform::characterCount(candidates[i].path), i);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < order.size(); ++i) sorted[i] = candidates[order[i].second];
  std::vector<DeletionCandidate> kept;
  std::vector<std::string> keptFolders;  // normalised paths of kept folder candidates
  for (DeletionCandidate& candidate : sorted) {
    const std::string normal = normalize(candidate.path);
    const bool nested = std::any_of(keptFolders.begin(), keptFolders.end(), [&](const std::string& folder) {
      // The slash test keeps /abc beside the folder /a. An equal path is not nested, so duplicates
      // both stay.
      return normal.size() > folder.size() + 1 && normal.starts_with(folder) && normal[folder.size()] == '/';
    });
    if (nested) continue;
    // Only folders are remembered, since a kept file cannot contain another candidate.
    if (candidate.isDirectory) keptFolders.push_back(normal);
    kept.push_back(std::move(candidate));
  }
  return kept;
}

}  // namespace TrashKit::DeletionGuard
