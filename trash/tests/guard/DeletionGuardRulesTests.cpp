/*
 * Checks the guard's rules that judge a path by its text, together with the tables behind them and
 * the look-up of whose account a path belongs to. Most tests are rows of a path and the refusal
 * expected for it, run through one helper with a fixed home and application. Many rows are near
 * misses, differing from a refused path by one letter, its case or one level, and so mark where a
 * rule ends. Where several rules could match, the expected reason also fixes which comes first.
 * The account tests at the end cover links, a cache kept for the life of the process and callers
 * on several threads.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "testsupport/Child.h"
#include "testsupport/Scratch.h"
#include "testsupport/SmallSystem.h"
#include "testsupport/Watchdog.h"
#include "trash/DeletionGuard.h"

namespace {
using namespace TrashKit;
using namespace TrashKit::DeletionGuard;
using R = DeletionRefusal;

constexpr const char* home = "/Users/me";
constexpr const char* bundle = "/Applications/Kelvra.app";

// A `refusal` of nullopt means that no rule on the path objects; it says nothing about what a look
// at the disk would add.
struct Row {
  const char* path;
  std::optional<DeletionRefusal> refusal;
};

// The defaults describe the usual case, with the application's own bundle known and no extra
// identifier. Passing nullopt as `bundlePath` switches off the rule for the own application.
void expectRows(const std::vector<Row>& rows, std::optional<std::string_view> bundlePath = bundle,
                std::optional<std::string_view> bundleIdentifier = std::nullopt) {
  for (const Row& row : rows) {
    const std::optional<DeletionRefusal> got = staticRefusal(row.path, home, bundlePath, bundleIdentifier);
    // The message gives the path and the reason received, since the line number alone would not
    // tell which row of a table failed.
    EXPECT_EQ(got, row.refusal) << row.path << " gave " << (got ? std::string(TrashKit::identifier(*got)) : std::string("nothing"));
  }
}

// The sizes guard against an entry being lost or added unnoticed, and the picked members against a
// change of order or spelling. A change to the tables has to be repeated here.
TEST(DeletionGuardTables, SizesAndMembers) {
  EXPECT_EQ(protectedTrees.size(), 9u);
  EXPECT_EQ(protectedTrees[0], "/System");
  EXPECT_EQ(protectedTrees[6], "/private/var/db");
  EXPECT_EQ(protectedTrees[8], "/private/etc");

  // The home is given with a closing slash, and the folders found below must still come out
  // without a doubled one.
  const std::vector<std::string> folders = protectedFolders("/Users/me/");
  EXPECT_EQ(folders.size(), 21u);
  for (const char* f : {"/", "/Applications/Utilities", "/private/tmp", "/opt", "/Users/me", "/Users/me/Applications",
                        "/Users/me/Public", "/Users/me/Library"})
    EXPECT_NE(std::find(folders.begin(), folders.end(), f), folders.end()) << f;

  EXPECT_EQ(protectedUserTrees(home),
            (std::vector<std::string>{"/Users/me/Library/Keychains", "/Library/Keychains",
                                      "/Users/me/Library/Mobile Documents", "/Users/me/Library/CloudStorage"}));
  EXPECT_EQ(credentialFolders(home),
            (std::vector<std::string>{"/Users/me/.ssh", "/Users/me/.gnupg", "/Users/me/.aws", "/Users/me/.kube"}));

  const auto& logs = appleLogsAndCaches();
  EXPECT_EQ(logs.size(), 2u);
  // Keys and entries are kept in lower case, so a path has to be lowered before it is looked up.
  EXPECT_EQ(logs.at("/library/logs").size(), 6u);
  EXPECT_TRUE(logs.at("/library/logs").contains("hidfw-crashlogs"));
  EXPECT_EQ(logs.at("/library/caches"), (std::set<std::string, std::less<>>{"colorsync", "desktop pictures"}));

  EXPECT_EQ(ownSettings(home, std::nullopt),
            (std::set<std::string>{"/Users/me/Library/Preferences/com.kelvraworks.kelvra.plist"}));
  // A second identifier adds its settings file to the fixed one and does not replace it.
  EXPECT_EQ(ownSettings(home, "com.kelvraworks.kelvra.helper").size(), 2u);
  EXPECT_EQ(audioFolder, "/Library/Audio");
}

TEST(DeletionGuardRules, VolumeRootsAndOwnApplication) {
  // "/Volumes" is a protected folder, while each name directly below it counts as a volume's root.
  // That is why "/Volumes/.Trashes" is a volume root and not a trash, and why one level deeper
  // "/Volumes/Backup/x" is free.
  expectRows({
      {"/", R::volumeRoot},
      {"/Volumes/Backup", R::volumeRoot},
      {"/Volumes/Backup/", R::volumeRoot},
      {"/Volumes/Backup/x", std::nullopt},
      {"/Volumes", R::protectedFolder},
      {"/Volumes/.Trashes", R::volumeRoot},
      {"/Applications/Kelvra.app", R::ownApplication},
      {"/Applications/Kelvra.app/Contents/MacOS", R::ownApplication},
      {"/Applications/./Kelvra.app/../Kelvra.app/Contents", R::ownApplication},
      {"/Applications/Kelvra.appx", std::nullopt},
  });
  // Without a known bundle the application is treated like any other package: its inside is
  // refused and the package as a whole may go.
  expectRows({{"/Applications/Kelvra.app/Contents/MacOS", R::insidePackage}, {"/Applications/Kelvra.app", std::nullopt}},
             std::nullopt);
}

// The account rule comes before the one for credentials, as "/Users/you/.ssh" shows. Account names
// are compared in any letter case, so "/users/ME/x" is the user's own, whereas ".trashes" in small
// letters is no volume trash.
TEST(DeletionGuardRules, AccountsRecordsSettingsAndTrash) {
  expectRows({
      {"/Users/you/Documents", R::otherAccount},
      {"/Users/you", R::otherAccount},
      {"/Users/you/.ssh", R::otherAccount},
      {"/Users/Shared/Files", std::nullopt},
      {"/Users/Deleted Users/old", std::nullopt},
      {"/users/ME/x", std::nullopt},
      {"/Users", R::protectedFolder},
      {"/Users/me/Library/Application Support/Kelvra", R::ownRecords},
      {"/Users/me/Library/Application Support/Kelvra/Snapshots", R::ownRecords},
      {"/Users/me/Library/Application Support/Kelvra2", std::nullopt},
      {"/Users/me/Library/Preferences/com.kelvraworks.kelvra.plist", R::ownSettings},
      {"/Users/me/Library/Preferences/com.other.app.plist", std::nullopt},
      {"/Users/me/Library/Preferences/com.kelvraworks.kelvra.helper.plist", std::nullopt},
      {"/Users/me/.Trash", R::inTrash},
      {"/Users/me/.Trash/Tool.app/Contents", R::inTrash},
      {"/.Trashes/501/x", R::inTrash},
      {"/Volumes/Backup/.Trashes", R::inTrash},
      {"/Volumes/Backup/.Trashes/501/x", R::inTrash},
      {"/Volumes/Backup/.trashes", std::nullopt},
  });
  // The helper's settings file was free in the table above; naming the identifier is what makes it
  // count as own settings.
  expectRows({{"/Users/me/Library/Preferences/com.kelvraworks.kelvra.helper.plist", R::ownSettings}}, bundle,
             "com.kelvraworks.kelvra.helper");
}

// The two kinds of rule treat case differently: "keychains" in small letters is not matched, but
// ".SSH" and ".GnuPG" are. Credential folders count only directly in the home, so "Projects/.ssh"
// is free.
TEST(DeletionGuardRules, KeychainsCloudAndCredentials) {
  expectRows({
      {"/Library/Keychains/System.keychain", R::keychain},
      {"/Library/Keychains", R::keychain},
      {"/Users/me/Library/Keychains", R::keychain},
      {"/Users/me/Library/Keychains/login.keychain-db", R::keychain},
      {"/Users/me/Library/Mobile Documents/com~apple~CloudDocs", R::iCloud},
      {"/Users/me/Library/CloudStorage/Drive", R::iCloud},
      {"/Users/me/Library/keychains/x", std::nullopt},
      {"/Users/me/.SSH/config", R::credentials},
      {"/Users/me/.ssh", R::credentials},
      {"/Users/me/.GnuPG/pubring.kbx", R::credentials},
      {"/Users/me/.aws/credentials", R::credentials},
      {"/Users/me/.kube/config", R::credentials},
      {"/Users/me/.sshx", std::nullopt},
      {"/Users/me/Projects/.ssh", std::nullopt},
  });
}

// System trees cover all that lies below them and are matched letter by letter, so
// "/system/Library" is free. Standard folders are matched in any case but cover only themselves,
// so "Desktop" is refused and a file in it is not. "/usr" is a tree with "/usr/local" left out.
// "/etc/hosts" is caught because it is normalised to "/private/etc/hosts" first.
TEST(DeletionGuardRules, SystemTreesAndStandardFolders) {
  expectRows({
      {"/etc/hosts", R::systemPath},
      {"/var/db/x", R::systemPath},
      {"/private/var/folders/ab/cd", R::systemPath},
      {"/System", R::systemPath},
      {"/System/Library/Fonts", R::systemPath},
      {"/system/Library", std::nullopt},
      {"/bin/ls", R::systemPath},
      {"/dev", R::systemPath},
      {"/cores/core.1", R::systemPath},
      {"/Library/Apple/x", R::systemPath},
      {"/Library/Applex", std::nullopt},
      {"/private/var/log/x", std::nullopt},
      {"/usr", R::systemPath},
      {"/usr/bin", R::systemPath},
      {"/usr/local", std::nullopt},
      {"/usr/local/bin/tool", std::nullopt},
      {"/usrx", std::nullopt},
      {"/library", R::protectedFolder},
      {"/Library", R::protectedFolder},
      {"/tmp", R::protectedFolder},
      {"/var", R::protectedFolder},
      {"/opt", R::protectedFolder},
      {"/Applications/Utilities", R::protectedFolder},
      {"/APPLICATIONS", R::protectedFolder},
      {"/Users/me", R::protectedFolder},
      {"/Users/me/desktop", R::protectedFolder},
      {"/USERS/ME/DOCUMENTS", R::protectedFolder},
      {"/Users/me/Desktop/file", std::nullopt},
      {"/Users/me/Library/Caches", std::nullopt},
  });
}

// The log and cache names protect the entry itself, not what is in it, and only under the system's
// "/Library". A folder such as "com.example.app" looks like a package by its ending, but under
// "Containers" it is taken as an identifier and its contents are free. That exception needs the
// exact spelling "Containers" and does not cover "Tool.app".
TEST(DeletionGuardRules, AppleLogsAndPackages) {
  expectRows({
      {"/Library/Logs/DiagnosticReports", R::systemPath},
      {"/library/logs/diagnosticreports", R::systemPath},
      {"/Library/Logs/DiagnosticReports/report.ips", std::nullopt},
      {"/Users/me/Library/Logs/DiagnosticReports", std::nullopt},
      {"/Library/Caches/Desktop Pictures", R::systemPath},
      {"/Library/Caches/com.example.tool", std::nullopt},
      {"/Applications/Tool.app/Contents/MacOS/tool", R::insidePackage},
      {"/Applications/Tool.app", std::nullopt},
      {"/Users/me/Library/Containers/com.example.app/Data/x", std::nullopt},
      {"/Users/me/Library/Caches/com.example.app", std::nullopt},
      {"/Users/me/Library/containers/com.example.app/Data/x", R::insidePackage},
      {"/Users/me/Library/Containers/Tool.app/x", R::insidePackage},
      {"/Users/me/Music/Show.band/Media/take.aif", R::insidePackage},
  });
}

// Calls the two tests directly, without the other rules that would answer first. A trash counts at
// the top of the path given, with or without a leading slash, so the one below "/Volumes" is not
// found at this level.
TEST(DeletionGuardRules, PathTests) {
  EXPECT_TRUE(isInVolumeTrash("/.Trashes"));
  EXPECT_TRUE(isInVolumeTrash(".Trashes/501"));
  EXPECT_FALSE(isInVolumeTrash("/Volumes/.Trashes"));
  EXPECT_FALSE(isInVolumeTrash("/Users/me/.Trashes"));
  EXPECT_TRUE(isInsidePackage("/Applications/Tool.app/x"));
  // The last component is the item itself and never counts as something it lies in.
  EXPECT_FALSE(isInsidePackage("Tool.app"));
  EXPECT_FALSE(isInsidePackage("/Library/Group Containers/group.com.example.app/x"));  // not an identifier's form
  EXPECT_TRUE(isInsidePackage("/Library/Group Containers/Tool.app/x"));
  EXPECT_FALSE(isInsidePackage("/Users/me/Library/WebKit/com.example.app/x"));
}

// The account is the component after "/Users" once the path is normalised, in lower case so that
// names can be compared directly. Letters outside ASCII are lowered as well.
TEST(DeletionGuardAccounts, AccountOfAPath) {
  EXPECT_EQ(account("/Users/Me/x"), "me");
  EXPECT_EQ(account("/users/ME"), "me");
  EXPECT_EQ(account("//Users/./Bob/"), "bob");
  EXPECT_EQ(account("/Users"), std::nullopt);
  EXPECT_EQ(account("/home/me"), std::nullopt);
  EXPECT_EQ(account("/Users/\xC3\x84nne/x"), "\xC3\xA4nne");
}

// A home can be reached under more than one name, and each of them under "/Users" has to count as
// the user's own. The resolver is passed in, so links are played by a map and the disk is not
// touched; a path not in the map does not resolve.
TEST(DeletionGuardAccounts, AccountFoldersFollowTheResolvedHome) {
  const std::map<std::string, std::string> links{
      {"/Users/Alias", "/Users/alice"},
      {"/Users/alice", "/Users/alice"},
      {"/Volumes/Data/home/Bob", "/Volumes/Data/home/Bob"},
      {"/Users/Bob", "/Volumes/Data/home/Bob"},
      {"/Volumes/Data/home/carol", "/Volumes/Data/home/carol"},
  };
  auto resolve = [&](const std::string& path) -> std::optional<std::string> {
    auto found = links.find(path);
    return found == links.end() ? std::nullopt : std::optional(found->second);
  };
  // Both the name as given and the name it resolves to are kept.
  EXPECT_EQ(accountFolders("/Users/Alias", resolve), (std::set<std::string>{"alias", "alice"}));
  // This home lies outside "/Users", but "/Users/Bob" resolves to the same place, so "bob" is an
  // own account. For "carol" no such entry exists and the set is empty.
  EXPECT_EQ(accountFolders("/Volumes/Data/home/Bob", resolve), (std::set<std::string>{"bob"}));
  EXPECT_EQ(accountFolders("/Volumes/Data/home/carol", resolve), (std::set<std::string>{}));
  // A home that cannot be resolved still gives the name in its path.
  EXPECT_EQ(accountFolders("/Users/gone", resolve), (std::set<std::string>{"gone"}));
}

// The cache resolves a home once for the life of the process: later changes are not seen.
TEST(DeletionGuardAccounts, OwnAccountsAreResolvedOnceAndKept) {
  if (!Testing::canUseMountNamespaces()) GTEST_SKIP() << "mount namespaces are refused here";
  // /Users is the small system's, on a tmpfs of the child's own: nothing is made on the host.
  const Testing::ScratchFolder scratch;
  const std::string root = scratch.folder("root");
  // The mounts and the cached account stay in the child and end with it, so other tests see
  // neither. Low status values name a failed expectation and those from 90 a failed preparation.
  const int status = Testing::inChild([&root] {
    // A home no earlier test has asked about: the cache is inherited through fork.
    const std::string fixtureHome = "/Users/fixture";
    std::string why;
    if (!Testing::enterPrivateMountNamespace(&why)) return 90;
    if (!Testing::enterSmallSystem(root, {}, {}, &why)) return 91;
    // The link's target is relative and is looked up beside the link, so the home "/Users/fixture"
    // leads to "/Users/realme".
    if (::mkdir("/Users/realme", 0755) != 0 || ::symlink("realme", "/Users/fixture") != 0) return 92;
    // This first question fills the cache while the link still exists. The path names "realme" and
    // the home "fixture", so it passes only if the link was resolved.
    if (staticRefusal("/Users/realme/Documents/x", fixtureHome, std::nullopt) != std::nullopt) return 1;
    if (staticRefusal("/Users/other/x", fixtureHome, std::nullopt) != R::otherAccount) return 2;
    if (ownAccounts(fixtureHome) != std::set<std::string>{"fixture", "realme"}) return 3;
    ::unlink("/Users/fixture");
    // With the link gone, a fresh look-up could no longer find "realme"; only the kept answer
    // still holds it.
    if (!ownAccounts(fixtureHome).contains("realme")) return 4;
    if (staticRefusal("/Users/realme/Documents/x", fixtureHome, std::nullopt) != std::nullopt) return 5;
    return 0;
  });
  // These two values mean that the system did not allow the mounts, which says nothing about the
  // guard, so the test is skipped. A failure to make the folder or link gives 92 and counts as a
  // failure.
  if (status == 90 || status == 91) GTEST_SKIP() << "could not mount a fixture /Users (status " << status << ")";
  EXPECT_EQ(status, 0);
}

TEST(DeletionGuardAccounts, ConcurrentCallersShareOneComputation) {
  // A deadlock between the callers would otherwise hang the whole run.
  Testing::Watchdog watchdog(60, "concurrent account look-ups");
  std::atomic<int> others{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Eight threads share three homes: threads 0, 3 and 6 all ask about "user0". Callers
      // therefore meet both on the same home and on different ones.
      const std::string myHome = "/Users/user" + std::to_string(t % 3);
      for (int i = 0; i < 200; ++i) {
        if (staticRefusal("/Users/stranger/x", myHome, std::nullopt) == R::otherAccount) ++others;
        // A path in the caller's own home must not be refused, and each wrong refusal takes one
        // off the count. The first question can add 1600 at most, so the total is reached only if
        // every answer of both kinds was right.
        if (staticRefusal(myHome + "/Documents/x", myHome, std::nullopt)) --others;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(others.load(), 8 * 200);
}

}  // namespace
