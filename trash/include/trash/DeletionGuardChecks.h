#pragma once
// The deletion guard's checks on the item on disk. Every check only reads, answers in
// the direction that lets the next rule decide when it cannot read what it needs, and
// may be called from any thread.
#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/DecisionFile.h"
#include "trash/DeletionCandidate.h"
#include "trash/DeletionPlan.h"
#include "trash/DeletionGuardRules.h"
#include "trash/DeletionRefusal.h"
#include "trash/SystemExtensionsInside.h"

namespace TrashKit::DeletionGuard {

/// The running program's own bundle identifier (from its embedded Info.plist), when it
/// has one: the path rules protect its preference file too.
std::optional<std::string_view> ownBundleIdentifier();


/// A regular file opened for reading without following any link on the way, with the
/// status of the opened descriptor. The descriptor closes when the object goes.
using PlainFile = Platform::OpenedFile;

/// Opens `path` when lstat shows a regular file and the opened descriptor (O_RDONLY,
/// O_NONBLOCK, no link anywhere on the way) shows that same device and inode; absent
/// otherwise.
std::optional<PlainFile> openPlainFile(const std::string& path);

/// The most bytes of an Info.plist that a check reads.
inline constexpr std::size_t infoPlistLimit = 1'000'000;

/// True when "<folder>/Contents/Info.plist" is a plain file of at most 1,000,000 bytes
/// owned by `owner` whose dictionary names a "CFBundleIdentifier" beginning, in any
/// letter case, with "com.apple.". Every failure gives false.
bool isApplesAudioBundle(const std::string& folder, uid_t owner);

/// True when the item is kept in the cloud. Nothing on Linux is: always false.
bool isUbiquitous(const std::string& path);

/// True when a folder on the path, entered by a component "blobs" or one beginning with
/// "manifests", holds both an entry "blobs" and an entry whose name is longer than
/// "manifests" and begins with it (a model store). A folder that cannot be listed holds nothing.
bool isPartOfOllamaModel(const std::string& path);

/// True when a folder holding the item (not the item itself) has a package name, is
/// named like an identifier inside one of the per-app folders (so the path rules let it
/// pass), and is built like a bundle on disk: "Contents/Info.plist", "Info.plist" or
/// "Resources/Info.plist" exists inside it.
bool isInsideBundleNamedByIdentifier(const std::string& path);

/// A test on a candidate: whether the administrator helper would take it.
using HelperTest = std::function<bool(const DeletionCandidate&)>;

/// What the callers of the guard's ordered checks differ in. The views must outlive the call.
struct Judging {
  std::string_view home{};
  std::optional<std::string_view> bundlePath{};
  std::string_view extensionDatabase = SystemExtensionsInside::standardDatabase;
  /// Skips the two permission checks (the item goes by the administrator helper).
  bool assumingPermission = false;
  /// The owner that counts for the Apple audio bundles of `audioFolder`.
  uid_t systemOwner = 0;
  std::string_view audioFolder = DeletionGuard::audioFolder;
  /// When set, asked with the item's status as soon as its kind is confirmed; a refusal
  /// it gives ends the checks. The helper uses it to insist on the item it saw first.
  std::function<std::optional<DeletionRefusal>(const struct stat&)> sameItem{};
};

/// The guard's checks in their one order: the path rules for the path and its physical
/// path, bundles named by identifier, then on disk: missing, changed kind, `sameItem`,
/// Apple audio bundles, permission unless `assumingPermission`, system extensions, cloud
/// items, model stores. Absent when nothing refuses the item.
std::optional<DeletionRefusal> orderedRefusal(const std::string& path, bool isDirectory, const Judging& judging);

/// The one refusal of a candidate: the path rules for the path and its physical path,
/// then the checks on disk (missing, changed kind, Apple audio bundles, permission unless
/// `assumingPermission`, system extensions, cloud items, model stores). Absent when
/// nothing refuses it. `orderedRefusal` for the candidate's path and kind.
std::optional<DeletionRefusal> refusal(const DeletionCandidate& candidate, const Judging& judging);

/// Splits the candidates (nested ones collapsed into the folders that hold them) into
/// those that may go and those that stay with their reason. An item the user may not
/// remove alone is allowed when `helperTakes` (by default `PrivilegedTrash::wouldMove`)
/// holds and nothing else refuses it. The helper test runs on the calling thread, at
/// most once per candidate.
DeletionPlan plan(const std::vector<DeletionCandidate>& candidates, const std::string& home,
                  const std::optional<std::string>& bundlePath, const std::string& extensionDatabase,
                  const HelperTest& helperTakes = {});

/// True when the candidate can only be removed in Finder with an administrator's
/// password: the user may not remove it, and the helper would not take it or would
/// still refuse it.
bool goesByFinder(const DeletionCandidate& candidate, const std::string& home,
                  const std::optional<std::string>& bundlePath, const HelperTest& helperTakes = {});

/// The candidates sorted by path length (stable), less every one that a kept folder
/// candidate strictly contains (normalised paths; equal paths are both kept).
std::vector<DeletionCandidate> collapseNested(const std::vector<DeletionCandidate>& candidates);

}  // namespace TrashKit::DeletionGuard
