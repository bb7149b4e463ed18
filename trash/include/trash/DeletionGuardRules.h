#pragma once
// The deletion guard's rules on the path alone: the protected places of the system and
// of the user, other people's homes, the application's own files, the Trash folders and
// the inside of packages. Nothing here touches the item itself; the account cache
// resolves each home folder once per process.
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "trash/DeletionRefusal.h"

namespace TrashKit::DeletionGuard {

/// The nine system trees: each, and everything under it, is `systemPath` (case-sensitive).
inline constexpr std::array<std::string_view, 9> protectedTrees{
    "/System",        "/bin",           "/sbin",
    "/cores",         "/dev",           "/Library/Apple",
    "/private/var/db", "/private/var/folders", "/private/etc"};

/// The audio plug-in folder, whose Apple bundles the file checks refuse.
inline constexpr std::string_view audioFolder = "/Library/Audio";

/// The 21 standard folders that are `protectedFolder` themselves (their contents may
/// go), compared case-insensitively by the rules: 11 fixed ones, then the normalised
/// `home` and ten of its folders.
std::vector<std::string> protectedFolders(std::string_view home);

/// The four trees, in deciding order, of the user's and the system's keychains and of
/// the user's cloud folders (case-sensitive); `home` is normalised first.
std::vector<std::string> protectedUserTrees(std::string_view home);

/// The four credential folders of the home (".ssh", ".gnupg", ".aws", ".kube"), refused
/// with everything under them; compared case-insensitively by the rules.
std::vector<std::string> credentialFolders(std::string_view home);

/// Lower-case parent folder -> lower-case names of its children that belong to the
/// system's logs and caches. Built once on first use; safe from any thread.
const std::map<std::string, std::set<std::string, std::less<>>, std::less<>>& appleLogsAndCaches();

/// The application's preference files in the normalised `home`: its own, and the one of
/// `identifier` when given (the running program's bundle identifier).
std::set<std::string> ownSettings(std::string_view home, std::optional<std::string_view> identifier);

/// The first refusal that the path rules give for `path`, or absent. `home` is the
/// user's home folder; `bundlePath` the running application's own bundle, when known;
/// `bundleIdentifier` the running program's bundle identifier, when it has one (its
/// preference file is protected too). Text work only, but for the account cache that
/// resolves each home folder once per process. Safe from any thread.
std::optional<DeletionRefusal> staticRefusal(std::string_view path, std::string_view home,
                                             std::optional<std::string_view> bundlePath,
                                             std::optional<std::string_view> bundleIdentifier = std::nullopt);

/// True when the path lies in the home of an account under /Users that is not one of
/// `ownAccounts(home)`; "Shared" and "Deleted Users" belong to no one.
bool isInAnotherAccountsHome(std::string_view path, std::string_view home);

/// True when the path lies in a per-volume Trash: its first component is ".Trashes", or
/// it is "/Volumes/<name>/.Trashes" or below (case-sensitive).
bool isInVolumeTrash(std::string_view path);

/// True when a folder holding the item (not the item itself) has a package name and is
/// not an identifier-named data folder inside one of the per-app folders.
bool isInsidePackage(std::string_view path);

/// The lower-cased account name of a path under /Users ("/Users/Me/x" -> "me"), matching
/// "Users" in any case; absent for other paths.
std::optional<std::string> account(std::string_view of);

/// The account names that count as the owner of `home`: its own, the one of its
/// resolved form, and its last component when "/Users/<component>" resolves to the same
/// place. `resolve` gives a path's resolved form or absent.
std::set<std::string> accountFolders(std::string_view of,
                                     const std::function<std::optional<std::string>(const std::string&)>& resolve);

/// `accountFolders` of `home` with `realPath`, computed once per home text and cached for
/// the life of the process. The reference stays valid for that long. Safe from any thread.
const std::set<std::string>& ownAccounts(std::string_view home);

}  // namespace TrashKit::DeletionGuard
