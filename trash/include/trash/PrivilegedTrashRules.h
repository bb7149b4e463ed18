#pragma once
// The rules by which the privileged mover decides which paths it may touch at all for a
// caller, before any file is looked at, and the tables they read. Every rule is a pure
// function of its arguments and the file system: none takes a lock, any thread may call.
#include <sys/types.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "trash/DeletionCandidate.h"

namespace TrashKit::PrivilegedTrash {

/// The 29 folders the helper moves things from besides the caller's home, in order.
extern const std::vector<std::string> roots;

/// Folders of the system that lie inside `roots` (refused with everything under them).
extern const std::vector<std::string> appleFolders;

/// Identifier beginnings of the system's own items.
extern const std::vector<std::string> appleIdentifierPrefixes;

/// Lower-case names of the system's own items directly inside a root (exact membership).
extern const std::set<std::string, std::less<>> appleNames;

/// Lower-case extensions of bundles that are moved whole without looking inside.
extern const std::set<std::string, std::less<>> bundleExtensions;

/// The sentence of the first rule that refuses `path` for a caller with `home`, or absent
/// when the helper may touch it: a plain absolute path strictly inside the normalised
/// home or one of `roots`, not part of the system, and passing the deletion guard's path
/// rules (`appBundle` is the bundle that encloses the running program, when there is one).
std::optional<std::string> pathRefusal(const std::string& path, const std::string& home,
                                       const std::optional<std::string>& appBundle,
                                       const std::vector<std::string>& roots);

/// True when the path is taken for part of the system: "/Applications/Utilities", or an
/// item inside a root whose first part is hidden, one of `appleNames`, a non-identifier
/// name in "/Library/Preferences" (or directly in "/Library/Logs" or "/Library/Caches"),
/// or whose parts begin with "apple" or one of `appleIdentifierPrefixes`. Paths at or
/// under the normalised `home` never are.
bool isApples(const std::string& path, const std::string& home, const std::vector<std::string>& roots);

/// The sentence when `trash` (the normalised home followed by "/.Trash") is missing, or
/// is not a folder owned by `user` (links not followed); absent otherwise.
std::optional<std::string> trashRefusal(const std::string& trash, uid_t user);

/// True when `pathRefusal` lets the candidate's path through and lstat shows it owned by `owner`.
bool takes(const DeletionCandidate& candidate, const std::string& home, const std::optional<std::string>& appBundle,
           uid_t owner, const std::vector<std::string>& roots);

/// True when the application has switched the helper on (`isEnabled`) and the helper
/// would take the candidate from the fixed `roots` as an item of root's.
bool wouldMove(const DeletionCandidate& candidate, const std::string& home,
               const std::optional<std::string>& appBundle);

/// The refusal sentences of these rules.
inline constexpr const char* notPlainPathFailure = "Not a plain path, so Kelvra's helper left it alone.";
inline constexpr const char* outsidePlacesFailure =
    "Outside the places Kelvra's helper moves things from: Applications, the Mac's Library folders for apps, Shared, "
    "and your home.";
inline constexpr const char* partOfSystemFailure = "Part of macOS. Removing it would break the system.";
inline constexpr const char* trashMissingFailure = "Your Trash folder is missing. Open Finder once, then try again.";
inline constexpr const char* trashNotYoursFailure =
    "Your Trash is not a folder of yours, so Kelvra's helper left everything where it was.";

}  // namespace TrashKit::PrivilegedTrash
