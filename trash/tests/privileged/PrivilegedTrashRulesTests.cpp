/*
 * Pins down which paths the privileged trash takes and which sentence it gives when it refuses
 * one. The tests of pathRefusal and isApples run tables of paths, which they never create, against
 * the home /Users/me and the built-in roots. The tests of trashRefusal, takes and wouldMove make
 * real files and hand some to uid 4242 with chown, so they need the rights of root. wouldMove also
 * depends on the switch that setEnabled sets, and it is tried in a child with a mount of its own
 * over /opt.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/UnicodeText.h"
#include "testsupport/Child.h"
#include "testsupport/Scratch.h"
#include "trash/DeletionGuard.h"
#include "trash/PrivilegedTrash.h"
#include "trash/PrivilegedTrashRules.h"

namespace {
using namespace TrashKit::PrivilegedTrash;
using TrashKit::DeletionRefusal;

// Builds an owned string, so that a row can hold it in the same optional as the fixed failure
// sentences and compare it with what pathRefusal returns.
std::string because(DeletionRefusal refusal) { return std::string(TrashKit::explanation(refusal)); }

TEST(PrivilegedPathRules, Tables) {
  // Stops the test on a wrong size, because front, back and index 8 below would be undefined on a
  // list that is too short.
  ASSERT_EQ(roots.size(), 29u);
  EXPECT_EQ(roots.front(), "/Applications");
  EXPECT_EQ(roots[8], "/Library/Audio");
  EXPECT_EQ(roots.back(), "/opt");
  EXPECT_EQ(appleNames.size(), 21u);
  EXPECT_EQ(bundleExtensions.size(), 23u);
  // Entries must be stored in lower case. The tables below expect names to match in any case, as
  // with APPLEsauce.app.
  for (const std::string& name : appleNames) EXPECT_EQ(name, Platform::lowercased(name));
}

TEST(PrivilegedPathRules, PathRefusal) {
  const std::string home = "/Users/me";
  const std::optional<std::string> noBundle;
  const std::string plain = notPlainPathFailure, outside = outsidePlacesFailure, system = partOfSystemFailure;
  struct Row {
    const char* path;
    // An empty optional means the path is not refused.
    std::optional<std::string> sentence;
  } rows[] = {
      {"Applications/Tool.app", plain},
      {"/Applications/./Tool.app", plain},
      {"/Applications/Tool.app/", plain},
      {"/Applications//Tool.app", plain},
      {"/Applications", outside},
      {"/Users/me", outside},
      {"/usr/local", outside},
      {"/Library/Audio", outside},
      {"/usr/bin", outside},
      {"/Library/Apple/x", outside},
      {"/Users/you/x", outside},
      {"/Library/Audiox/x", outside},
      {"/Applications/Tool.app", std::nullopt},
      {"/Users/me/Library/Caches/x", std::nullopt},
      {"/usr/local/bin/tool", std::nullopt},
      {"/Users/Shared/Tool", std::nullopt},
      {"/opt/tool", std::nullopt},
      {"/Library/Application Support/com.apple.TCC", system},
      {"/Library/Caches/COM.APPLE.x", system},
      {"/Users/me/Library/Caches/com.apple.Safari", system},
      {"/Library/Application Support/Apple/x", system},
      {"/Library/Application Support/APPLE/x", system},
      {"/Library/Preferences/SystemConfiguration/x", system},
      {"/Users/me/Library/Keychains/x", system},
      {"/Users/me/Library/Mobile Documents/x", system},
      {"/Applications/Utilities/x", std::nullopt},
      {"/Library/Logs/DiagnosticReports", system},
      {"/Users/me/.ssh/config", because(DeletionRefusal::credentials)},
      {"/Users/me/.Trash/x", because(DeletionRefusal::inTrash)},
      {"/Users/me/Desktop", because(DeletionRefusal::protectedFolder)},
      {"/Applications/Tool.app/Contents/x", because(DeletionRefusal::insidePackage)},
      {"/Users/me/Library/Application Support/Kelvra/x", because(DeletionRefusal::ownRecords)},
  };
  // A root itself is refused and only what lies below it passes: /Library/Audio is outside. Roots
  // match by whole components, so /Library/Audiox/x is not taken for something in /Library/Audio.
  for (const Row& row : rows) EXPECT_EQ(pathRefusal(row.path, home, noBundle, roots), row.sentence) << row.path;

  // With the bundle given, a path inside it is refused as the running application, not as the
  // inside of a package, which is the answer for Tool.app/Contents/x above.
  EXPECT_EQ(pathRefusal("/Applications/Kelvra.app/Contents/MacOS", home, "/Applications/Kelvra.app", roots),
            because(DeletionRefusal::ownApplication));
  // Only the home is normalised. A dot component in the path itself is refused, even where the
  // home is spelled the same way.
  EXPECT_EQ(pathRefusal("/Users/me/./x", "/Users/./me", noBundle, roots), plain);
  EXPECT_EQ(pathRefusal("/Users/me/x", "/Users/./me/", noBundle, roots), std::nullopt) << "the home is normalised";
  EXPECT_EQ(pathRefusal("/srv/x/y", home, noBundle, {"/srv/x/"}), std::nullopt) << "a root written with a slash";
}

TEST(PrivilegedPathRules, IsApples) {
  const std::string home = "/Users/me";
  // The answer depends on the place. Under /Library/Caches a plain name such as Tool counts as
  // Apple's while com.example.tool does not, yet Tool/x under Application Support is free.
  // Utilities and DiagnosticReports count themselves, but not the items shown in them. Paths in a
  // home, outside the roots or equal to a root give false.
  const std::pair<const char*, bool> rows[] = {
      {"/Applications/Utilities", true},
      {"/APPLICATIONS/utilities", true},
      {"/Applications/Utilities/Tool.app", false},
      {"/Applications/Applesauce.app", true},
      {"/Applications/APPLEsauce.app", true},
      {"/Library/Application Support/.hidden", true},
      {"/Library/Application Support/GarageBand/x", true},
      {"/Library/Application Support/Final Cut Pro", true},
      {"/Library/Application Support/Tool/AppleScripts", true},
      {"/Library/Application Support/Tool/x", false},
      {"/Library/Preferences/Audio", true},
      {"/Library/Preferences/com.example.tool.plist", false},
      {"/Library/Logs/DiagnosticReports", true},
      {"/Library/Logs/DiagnosticReports/x.log", false},
      {"/Library/Logs/com.example.tool", false},
      {"/Library/Caches/com.example.tool", false},
      {"/Library/Caches/Tool", true},
      {"/Library/Printers/Apple/x", true},
      {"/Library/Printers/org.cups.x", true},
      {"/Library/Application Support/edu.mit.Kerberos", true},
      {"/Users/me/Library/Apple", false},
      {"/Users/me/.hidden", false},
      {"/Users/ME/Applesauce", false},
      {"/somewhere/Apple", false},
      {"/Applications", false},
  };
  for (const auto& [path, expected] : rows) EXPECT_EQ(isApples(path, home, roots), expected) << path;
}

TEST(PrivilegedPathRules, TrashRefusal) {
  Testing::ScratchFolder dir;
  const uid_t user = 4242;
  EXPECT_EQ(trashRefusal(dir / "missing/.Trash", user), trashMissingFailure);
  const std::string trash = dir.folder("a/.Trash");
  EXPECT_EQ(trashRefusal(trash, user), trashNotYoursFailure) << "owned by root";
  // The folder starts out owned by root, so the same path is refused before this call and accepted
  // after it.
  ASSERT_EQ(::chown(trash.c_str(), user, user), 0);
  EXPECT_EQ(trashRefusal(trash, user), std::nullopt);
  dir.folder("b");
  // The link points to the folder just accepted, so a check that followed links would wrongly
  // return no refusal here.
  ASSERT_EQ(::symlink(trash.c_str(), (dir / "b/.Trash").c_str()), 0);
  EXPECT_EQ(trashRefusal(dir / "b/.Trash", user), trashNotYoursFailure) << "a link to a folder is no folder";
  const std::string file = dir.write("c/.Trash");
  // The owner is made right, which leaves the file's kind as the only ground for refusal.
  ASSERT_EQ(::chown(file.c_str(), user, user), 0);
  EXPECT_EQ(trashRefusal(file, user), trashNotYoursFailure);
}

TEST(PrivilegedPathRules, TakesItemsOfTheOwnerInsideThePlaces) {
  Testing::ScratchFolder dir;
  // Passing its own places lets the test use a scratch folder instead of the real /Library.
  const std::vector<std::string> places = {dir / "Library/Application Support"};
  const std::string home = dir / "Users/me";
  const std::string roots_ = dir.write("Library/Application Support/Tool/x");
  const std::string theirs = dir.write("Library/Application Support/Theirs");
  ASSERT_EQ(::chown(theirs.c_str(), 4242, 4242), 0);
  EXPECT_TRUE(takes({roots_, 0, false}, home, std::nullopt, 0, places));
  // The candidate claims zero bytes and the flag true for what was written as a file, and is still
  // taken because the owner matches uid 4242.
  EXPECT_TRUE(takes({theirs, 0, true}, home, std::nullopt, 4242, places)) << "size and kind are not looked at";
  // Same item, but now uid 0 is asked for while the file belongs to 4242.
  EXPECT_FALSE(takes({theirs, 0, false}, home, std::nullopt, 0, places));
  EXPECT_FALSE(takes({dir / "Library/Application Support/missing", 0, false}, home, std::nullopt, 0, places));
  EXPECT_FALSE(takes({dir / "elsewhere", 0, false}, home, std::nullopt, 0, places));
}

TEST(PrivilegedPathRules, WouldMoveOnlyWhileTheHelperIsOn) {
  if (!Testing::canUseMountNamespaces()) GTEST_SKIP() << "no private mount namespaces here";
  // The child answers with a number: 10 to 12 mean the setup failed, 1 to 4 name the check that
  // went wrong, and 0 is success.
  const int status = Testing::inChild([] {
    // Must come before the mount, which would otherwise cover /opt for other processes too.
    if (!Testing::enterPrivateMountNamespace()) return 10;
    ::mkdir("/opt", 0755);
    // wouldMove takes no list of places, so the test needs the real path /opt. The empty tmpfs
    // hides whatever the machine keeps there.
    if (::mount("tmpfs", "/opt", "tmpfs", 0, "mode=0755") != 0) return 11;
    ::mkdir("/opt/tool", 0755);
    ::mkdir("/opt/theirs", 0755);
    if (::chown("/opt/theirs", 4242, 4242) != 0) return 12;
    const TrashKit::DeletionCandidate tool{"/opt/tool", 0, true}, theirs{"/opt/theirs", 0, true};
    // Set explicitly, so the first check does not rest on the switch's initial state.
    setEnabled(false);
    if (wouldMove(tool, "/Users/me", std::nullopt)) return 1;
    setEnabled(true);
    if (!wouldMove(tool, "/Users/me", std::nullopt)) return 2;
    // Differs from tool in name and owner: it belongs to 4242, not root, and is refused even with
    // the switch on.
    if (wouldMove(theirs, "/Users/me", std::nullopt)) return 3;
    // /opt is one of the roots, so it must stay although root owns it.
    if (wouldMove({"/opt", 0, true}, "/Users/me", std::nullopt)) return 4;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
