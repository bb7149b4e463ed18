/*
 * Tests a path against an ordered series of rules and answers with the first reason not to delete
 * it, or with nothing when none applies. The folder lists are built on each call from the home
 * folder passed in, so the same rules serve whichever home the caller names. Paths and home are
 * normalized before they are compared, and some comparisons also fold case. The disk is consulted
 * here to learn which account names belong to the home folder; that answer is shared between
 * threads through a locked cache.
 */
#include "trash/DeletionGuardRules.h"

#include "diskscan/Packages.h"
#include "platform/Mutex.h"
#include "platform/PathText.h"
#include "platform/UnicodeText.h"
#include "trash/DeletionGuardPaths.h"

namespace TrashKit::DeletionGuard {
namespace {

namespace Packages = DiskScanKit::Packages;

constexpr std::string_view ownIdentifier = "com.kelvraworks.kelvra";
constexpr std::string_view ownRecordsFolder = "/Library/Application Support/Kelvra";
constexpr std::string_view userTrash = "/.Trash";

std::string joined(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + b.size());
  out.append(a);
  out.append(b);
  return out;
}

struct AccountCache {
  Platform::Mutex accountsLock;
  // The transparent comparison lets a lookup use a string_view without building a string first.
  // Keys are home paths exactly as callers pass them, so two spellings of one home get two
  // entries.
  std::map<std::string, std::set<std::string>, std::less<>> knownAccounts KELVRA_GUARDED_BY(accountsLock);
};

AccountCache& accountCache() {
  static AccountCache cache;
  return cache;
}

}  // namespace

// Compared for equality in staticRefusal, not as trees: ~/Documents itself is refused by this
// list, while ~/Documents/a.txt passes it.
std::vector<std::string> protectedFolders(std::string_view home) {
  const std::string h = normalize(home);
  std::vector<std::string> folders{"/",        "/Applications", "/Applications/Utilities", "/Users",
                                   "/Volumes", "/Library",      "/usr",                    "/private",
                                   "/opt",     "/private/var",  "/private/tmp",            h};
  for (std::string_view inside : {"/Applications", "/Desktop", "/Documents", "/Downloads", "/Library", "/Movies",
                                  "/Music", "/Pictures", "/Public"})
    folders.push_back(joined(h, inside));
  return folders;
}

// These protect everything beneath them. staticRefusal tells the two kinds apart by the ending
// "/Library/Keychains" and reports any other tree as iCloud, so a tree of a third kind needs a
// change there too.
std::vector<std::string> protectedUserTrees(std::string_view home) {
  const std::string h = normalize(home);
  return {joined(h, "/Library/Keychains"), "/Library/Keychains", joined(h, "/Library/Mobile Documents"),
          joined(h, "/Library/CloudStorage")};
}

std::vector<std::string> credentialFolders(std::string_view home) {
  const std::string h = normalize(home);
  return {joined(h, "/.ssh"), joined(h, "/.gnupg"), joined(h, "/.aws"), joined(h, "/.kube")};
}

// Folders and names are written in lower case because they are looked up with a lowercased path;
// an entry containing a capital would never match.
const std::map<std::string, std::set<std::string, std::less<>>, std::less<>>& appleLogsAndCaches() {
  static const std::map<std::string, std::set<std::string, std::less<>>, std::less<>> table{
      {"/library/logs", {"biolog", "crashreporter", "diagnosticreports", "hidfw-crashlogs", "windowserver", "xsan"}},
      {"/library/caches", {"colorsync", "desktop pictures"}},
  };
  return table;
}

// Holds one file when no identifier is given or when it equals the fixed one, since the set drops
// the duplicate.
std::set<std::string> ownSettings(std::string_view home, std::optional<std::string_view> identifier) {
  const std::string preferences = joined(normalize(home), "/Library/Preferences/");
  std::set<std::string> files{preferences + std::string(ownIdentifier) + ".plist"};
  if (identifier) files.insert(preferences + std::string(*identifier) + ".plist");
  return files;
}

std::optional<DeletionRefusal> staticRefusal(std::string_view path, std::string_view home,
                                             std::optional<std::string_view> bundlePath,
                                             std::optional<std::string_view> bundleIdentifier) {
  const std::string p = normalize(path);
  const std::string h = normalize(home);

  if (p == "/") return DeletionRefusal::volumeRoot;
  // A volume root has no slash after the nine characters of "/Volumes/": "/Volumes/Disk" is
  // refused here, while "/Volumes/Disk/a" has a slash at index 13 and goes on to the later tests.
  if (p.starts_with("/Volumes/") && p.find('/', std::string_view("/Volumes/").size()) == std::string::npos)
    return DeletionRefusal::volumeRoot;

  if (bundlePath && isUnder(p, normalize(*bundlePath))) return DeletionRefusal::ownApplication;
  if (isInAnotherAccountsHome(p, h)) return DeletionRefusal::otherAccount;
  if (isUnder(p, joined(h, ownRecordsFolder))) return DeletionRefusal::ownRecords;
  if (ownSettings(h, bundleIdentifier).contains(p)) return DeletionRefusal::ownSettings;
  if (isUnder(p, joined(h, userTrash)) || isInVolumeTrash(p)) return DeletionRefusal::inTrash;

  for (const std::string& tree : protectedUserTrees(h)) {
    if (isUnder(p, tree))
      return tree.ends_with("/Library/Keychains") ? DeletionRefusal::keychain : DeletionRefusal::iCloud;
  }

  // Both sides are folded for the credential, protected folder and log tests, so "/Users/ann/.SSH"
  // is caught as "/Users/ann/.ssh".
  const std::string lowerP = Platform::lowercased(p);
  for (const std::string& folder : credentialFolders(h))
    if (isUnder(lowerP, Platform::lowercased(folder))) return DeletionRefusal::credentials;

  for (std::string_view tree : protectedTrees)
    if (isUnder(p, tree)) return DeletionRefusal::systemPath;
  if (isUnder(p, "/usr") && !isUnder(p, "/usr/local")) return DeletionRefusal::systemPath;

  for (const std::string& folder : protectedFolders(h))
    if (lowerP == Platform::lowercased(folder)) return DeletionRefusal::protectedFolder;

  const auto& logsAndCaches = appleLogsAndCaches();
  // The parent selects the row and the last component the name. "/Library/Logs/DiagnosticReports"
  // is refused, but a report inside it has a parent that is no key of the table and passes this
  // test.
  const auto names = logsAndCaches.find(Platform::PathText::deletingLastPathComponent(lowerP));
  if (names != logsAndCaches.end() && names->second.contains(Platform::PathText::lastPathComponent(lowerP)))
    return DeletionRefusal::systemPath;

  if (isInsidePackage(p)) return DeletionRefusal::insidePackage;
  return std::nullopt;
}

// The account name arrives in lower case, hence the lower-case exceptions. A path outside /Users
// has no owner and counts as nobody else's.
bool isInAnotherAccountsHome(std::string_view path, std::string_view home) {
  const std::optional<std::string> owner = account(path);
  if (!owner || *owner == "shared" || *owner == "deleted users") return false;
  return !ownAccounts(home).contains(*owner);
}

bool isInVolumeTrash(std::string_view path) {
  const std::vector<std::string_view> parts = nonEmptyComponents(path);
  if (parts.empty()) return false;
  if (parts[0] == ".Trashes") return true;
  return parts.size() >= 3 && parts[0] == "Volumes" && parts[2] == ".Trashes";
}

bool isInsidePackage(std::string_view path) {
  const std::vector<std::string_view> parts = nonEmptyComponents(path);
  if (parts.size() < 2) return false;
  std::optional<std::string_view> before;
  // The last component is left out, so a package may be removed whole while anything below it is
  // refused. The preceding name goes along because whether a name is a mere container can depend
  // on its parent.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (Packages::isPackage(parts[i]) && !Packages::isContainerName(parts[i], before)) return true;
    before = parts[i];
  }
  return false;
}

std::optional<std::string> account(std::string_view of) {
  // Kept in a named variable because the components are views into it. "/Users/Ann/Documents"
  // gives "ann"; "/Users" alone gives nothing.
  const std::string normalized = normalize(of);
  const std::vector<std::string_view> parts = nonEmptyComponents(normalized);
  if (parts.size() < 2 || Platform::lowercased(parts[0]) != "users") return std::nullopt;
  return Platform::lowercased(parts[1]);
}

// Collects up to three names: the one written in the path, the one its resolved form shows, and
// the last component if /Users has a matching entry. When the home cannot be resolved, just the
// written name is known.
std::set<std::string> accountFolders(std::string_view of,
                                     const std::function<std::optional<std::string>(const std::string&)>& resolve) {
  std::set<std::string> accounts;
  if (std::optional<std::string> own = account(of)) accounts.insert(*own);
  const std::string home = normalize(of);
  const std::optional<std::string> resolved = resolve(home);
  if (!resolved) return accounts;
  if (std::optional<std::string> real = account(*resolved)) accounts.insert(*real);
  const std::string last = Platform::PathText::lastPathComponent(home);
  if (!last.empty()) {
    // Covers a home kept elsewhere: if "/Users/ann" resolves to the same place as
    // "/Volumes/Data/ann", "ann" is an own account. Without the comparison, a stranger's folder of
    // the same name would count as the user's own.
    const std::optional<std::string> named = resolve("/Users/" + last);
    if (named && *named == *resolved) accounts.insert(Platform::lowercased(last));
  }
  return accounts;
}

// An answer is kept for as long as the process runs. Inserting into a std::map does not move
// existing nodes, so references given out earlier survive new homes being added.
const std::set<std::string>& ownAccounts(std::string_view home) {
  AccountCache& cache = accountCache();
  {
    Platform::MutexLock hold(cache.accountsLock);
    if (const auto found = cache.knownAccounts.find(home); found != cache.knownAccounts.end()) return found->second;
  }
  // Resolved without the lock: a slow file system must not hold up every other caller.
  // Two first callers may both resolve; the first answer stored stays. Entries are never
  // removed, so the reference handed out stays valid.
  std::set<std::string> accounts = accountFolders(home, [](const std::string& p) { return realPath(p); });
  Platform::MutexLock hold(cache.accountsLock);
  return cache.knownAccounts.emplace(std::string(home), std::move(accounts)).first->second;
}

}  // namespace TrashKit::DeletionGuard
