/*
 * Tests how tiles of removed apps are taken out of the Dock's preferences and later put back at
 * their old places. Most tests write a property list into a scratch home, let DockTiles change it,
 * then read the file again and compare the paths in a section. Taken tiles are held in memory
 * under the app's original path and can also be exported as a record, from which a new object
 * restores them. Restarting the Dock is a callback that the fixture counts, so a test can tell a
 * real change from a call that did nothing. The last test signals real child processes.
 */
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <variant>

#include "platform/Bookmark.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "testsupport/Scratch.h"
#include "trash/DockTiles.h"

namespace {
using TrashKit::DockTiles;
namespace PL = Platform::PropertyList;

// An optional that is empty, or an empty label, leaves its key out altogether, so the cases can
// tell an absent key from one that holds a value.
PL::Value tile(const std::string& location, std::optional<std::int64_t> type = 0, const std::string& label = "",
               std::optional<std::string> book = std::nullopt) {
  PL::Dictionary fileData{{"_CFURLString", location}};
  if (type) fileData["_CFURLStringType"] = *type;
  PL::Dictionary tileData{{"file-data", fileData}};
  if (!label.empty()) tileData["file-label"] = label;
  if (book) tileData["book"] = PL::Data{*book};
  return PL::Dictionary{{"tile-data", tileData}, {"tile-type", "file-tile"}};
}

// Paths of a list of tiles, "-" for a tile without one.
std::vector<std::string> paths(const PL::Array& tiles) {
  std::vector<std::string> out;
  for (const auto& t : tiles) out.push_back(DockTiles::path(t).value_or("-"));
  return out;
}

// Members are initialised in the order they are declared: the scratch folder has to exist before
// home, and home before the file path and the dock. The restart callback captures this, so a
// fixture must stay where it was built and not be copied or moved.
struct DockFixture {
  Testing::ScratchFolder scratch;
  std::string home = scratch.folder("home");
  std::string file = home + "/Library/Preferences/test.dock.plist";
  int restarts = 0;
  DockTiles dock{"test.dock", [this] { ++restarts; }, home};

  // The tilesize entry has nothing to do with tiles. It is there so that a test can see that
  // rewriting the file keeps keys it does not know.
  void write(const PL::Array& persistent, const PL::Array& recent = {}) {
    scratch.folder("home/Library/Preferences");
    PL::Dictionary root{{"persistent-apps", persistent}, {"recent-apps", recent}, {"tilesize", 48}};
    ASSERT_EQ(Platform::writeFileAtomically(file, *PL::encode(PL::Value(root)), 0600), 0);
  }
  // A missing file, an undecodable one and one whose top level is no dictionary all read as an
  // empty dictionary, so a test that has to tell them apart must look at the file itself.
  PL::Dictionary read() const {
    auto bytes = Platform::readWholeFile(file);
    if (!bytes) return {};
    auto value = PL::decode(*bytes);
    return value && value->as<PL::Dictionary>() ? *value->as<PL::Dictionary>() : PL::Dictionary{};
  }
  std::vector<std::string> section(const char* name) const {
    // Kept in a local because found points into it; searching the temporary directly would leave
    // the iterator dangling.
    const auto root = read();
    const auto found = root.find(name);
    return found == root.end() || !found->second.as<PL::Array>() ? std::vector<std::string>{}
                                                                  : paths(*found->second.as<PL::Array>());
  }
};

TEST(DockTiles, PathOfATile) {
  struct Case {
    PL::Value tile;
    std::optional<std::string> path;
  };
  // Type 0 marks a plain path, which is returned as it stands, final slash included. With type 15,
  // type 1 or no type the string is parsed as a file URL: the escapes are decoded, the query and
  // fragment dropped and the final slash removed. A raw space or a bad escape such as %zz makes
  // the URL invalid, and the tile then has no path.
  const Case cases[] = {
      {tile("/Applications/Foo.app/", 0), "/Applications/Foo.app/"},
      {tile("file:///Applications/Foo%20Bar.app/", 15), "/Applications/Foo Bar.app"},
      {tile("file://localhost/Applications/Foo.app/", std::nullopt), "/Applications/Foo.app"},
      {tile("FILE:///Applications/Foo.app?x#y", 1), "/Applications/Foo.app"},
      {tile("/Applications/Foo.app", 15), std::nullopt},       // no URL scheme
      {tile("https://example.com/Foo.app", 15), std::nullopt},  // not a file URL
      {tile("file:///Applications/Foo bar.app", 15), std::nullopt},
      {tile("file:///Applications/%zz.app", 15), std::nullopt},
      {PL::Dictionary{{"tile-data", PL::Dictionary{}}}, std::nullopt},
      {PL::Value("not a tile"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DockTiles::path(c.tile), c.path);
  EXPECT_EQ(DockTiles::label(tile("/a", 0, "Foo")), "Foo");
  EXPECT_EQ(DockTiles::label(tile("/a", 0, "")), std::nullopt);
  EXPECT_EQ(DockTiles::bookmark(tile("/a", 0, "", "b")), "b");
  // The key is what makes two spellings of a path equal: lower case, without trailing slashes. The
  // root keeps its slash, as it would otherwise become empty.
  EXPECT_EQ(DockTiles::key("/Applications/FOO.app//"), "/applications/foo.app");
  EXPECT_EQ(DockTiles::key("/"), "/");
}

TEST(DockTiles, NothingMovedTouchesNothing) {
  DockFixture f;
  // No preferences file exists yet, and the check below sees to it that calls with nothing to do
  // don't create one.
  EXPECT_EQ(f.dock.removeMoved({}), 0);
  EXPECT_EQ(f.dock.restoreApps({"/Applications/Foo.app"}), 0);
  EXPECT_FALSE(std::filesystem::exists(f.file));
  f.write({tile("/Applications/A.app", 0)});
  const auto before = f.read();
  // Naming something inside an app must not take the app's own tile: A.app stays although its
  // Contents folder is listed.
  EXPECT_EQ(f.dock.removeApps({"/Applications/Other.app", "/Applications/A.app/Contents"}), 0);
  EXPECT_EQ(f.read(), before);
  EXPECT_EQ(f.restarts, 0);
}

TEST(DockTiles, TilesTakenOutComeBackAtTheirPlacesWithTheRestOfTheDomainKept) {
  DockFixture f;
  f.write({tile("/Applications/A.app", 0), tile("file:///Applications/B.app/", 15),
           tile("/Applications/Foo.app/", 0), tile("/Applications/C.app", 0), tile("/Applications/D.app", 0),
           tile("/Applications/Bar.app", 0)});
  // The names differ in case from the tiles and one tile ends in a slash, yet both match. The
  // tiles taken stood at indexes 2 and 5 of six.
  EXPECT_EQ(f.dock.removeApps({"/applications/foo.app", "/Applications/BAR.app"}), 2);
  EXPECT_EQ(f.restarts, 1);
  EXPECT_EQ(f.section("persistent-apps"),
            (std::vector<std::string>{"/Applications/A.app", "/Applications/B.app", "/Applications/C.app",
                                      "/Applications/D.app"}));
  EXPECT_EQ(f.read().at("tilesize"), PL::Value(48));

  // Restoring works through the remembered indexes. From A, B, C, D, inserting Foo at 2 gives A,
  // B, Foo, C, D, and Bar at 5 then lands at the end, which is the first layout again.
  EXPECT_EQ(f.dock.restoreApps({"/Applications/Foo.app", "/Applications/Bar.app"}), 2);
  EXPECT_EQ(f.restarts, 2);
  EXPECT_EQ(f.section("persistent-apps")[2], "/Applications/Foo.app/");
  EXPECT_EQ(f.section("persistent-apps")[5], "/Applications/Bar.app");
  // Forgotten once put back: a second restore has nothing to do.
  EXPECT_EQ(f.dock.restoreApps({"/Applications/Foo.app"}), 0);
  EXPECT_EQ(f.restarts, 2);
}

TEST(DockTiles, FolderMovesTakeAppsBelowAndTilesAreRecordedUnderTheOldPlace) {
  DockFixture f;
  // Three tiles go: the two apps below the moved Utilities folder and Moved.app, whose tile
  // already points at its new place in the Trash. The tile of the Utilities folder itself stays,
  // and so does Bar.app, which lies inside another app and not in a plain folder.
  f.write({tile("/Applications/Utilities/A.app", 0), tile("/Applications/Utilities/Sub/B.app", 0),
           tile("/Applications/Utilities", 0), tile("/Applications/Foo.app/Contents/Helpers/Bar.app", 0),
           tile("/Users/ann/.Trash/Moved.app", 0)});
  const std::vector<DockTiles::Move> moved = {{"/Applications/Utilities", "/Users/ann/.Trash/Utilities"},
                                              {"/Applications/Foo.app", "/Users/ann/.Trash/Foo.app"},
                                              {"/Applications/Moved.app", "/Users/ann/.Trash/Moved.app"}};
  EXPECT_EQ(f.dock.removeMoved(moved), 3);
  EXPECT_EQ(f.section("persistent-apps"), (std::vector<std::string>{"/Applications/Utilities",
                                                                    "/Applications/Foo.app/Contents/Helpers/Bar.app"}));
  // A record is found by the original path of the move, in any case and with or without a final
  // slash. The Trash path finds nothing, and Foo.app has no record because no tile was taken for
  // it.
  EXPECT_TRUE(f.dock.takenRecord("/Applications/Utilities"));
  EXPECT_TRUE(f.dock.takenRecord("/applications/moved.app/"));
  EXPECT_FALSE(f.dock.takenRecord("/Users/ann/.Trash/Moved.app"));
  EXPECT_FALSE(f.dock.takenRecord("/Applications/Foo.app"));
}

TEST(DockTiles, RecordListsBothSectionsAndSurvivesIntoAnotherObject) {
  DockFixture f;
  f.write({tile("/Applications/X.app", 0), tile("/Applications/Foo.app", 0)}, {tile("/Applications/Foo.app", 0)});
  EXPECT_FALSE(f.dock.takenRecord("/Applications/Foo.app"));
  EXPECT_EQ(f.dock.removeApps({"/Applications/Foo.app"}), 2);
  const auto record = f.dock.takenRecord("/Applications/Foo.app");
  ASSERT_TRUE(record);
  const auto decoded = PL::decode(*record);
  ASSERT_TRUE(decoded && decoded->as<PL::Array>());
  const auto& entries = *decoded->as<PL::Array>();
  ASSERT_EQ(entries.size(), 2u);
  // The index counts within the tile's own section: X.app stands at 0, so Foo.app was at 1 before
  // it was taken out.
  EXPECT_EQ(entries[0], PL::Value(PL::Dictionary{
                            {"section", "persistent-apps"}, {"index", 1}, {"tile", tile("/Applications/Foo.app", 0)}}));
  EXPECT_EQ(*entries[1].find("section"), PL::Value("recent-apps"));

  // A fresh object (the application launched again) restores from the record, ignoring
  // entries of another section; a record for an app with tiles in memory is ignored.
  int restarts = 0;
  DockTiles later("test.dock", [&] { ++restarts; }, f.home);
  PL::Array withStranger = entries;
  withStranger.push_back(PL::Dictionary{{"section", "other"}, {"index", 0}, {"tile", tile("/Applications/Z.app", 0)}});
  // Three entries go in and 2 come back, because the section named other is skipped. The
  // undecodable record for Y.app, which is not among the apps to restore, does no harm to the
  // rest.
  EXPECT_EQ(later.restoreApps({"/Applications/Foo.app"}, {{"/Applications/Foo.app", *PL::encode(withStranger)},
                                                           {"/Applications/Y.app", "not a plist"}}),
            2);
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(f.section("persistent-apps"), (std::vector<std::string>{"/Applications/X.app", "/Applications/Foo.app"}));
  EXPECT_EQ(f.section("recent-apps"), (std::vector<std::string>{"/Applications/Foo.app"}));

  // In memory wins over a record: the first object still holds its taken tiles, which
  // are now present again, so nothing goes back and the Dock is not restarted.
  const auto bogus = PL::encode(PL::Array{PL::Dictionary{{"section", "persistent-apps"}, {"index", 0},
                                                         {"tile", tile("/Applications/Other.app", 0)}}});
  // Had the record been used, Other.app would have been inserted and the count would be 1. The
  // call also uses up what was in memory, so no record is left afterwards although nothing was put
  // back.
  EXPECT_EQ(f.dock.restoreApps({"/Applications/Foo.app"}, {{"/Applications/Foo.app", *bogus}}), 0);
  EXPECT_EQ(f.restarts, 1);
  EXPECT_FALSE(f.dock.takenRecord("/Applications/Foo.app"));
}

TEST(DockTiles, InsertingGoesInAscendingIndexOrderWithIndexesClamped) {
  const PL::Array list = {tile("/0", 0), tile("/1", 0)};
  // Sorted by index the insertions are -3, 1, 1, 9. /first goes to 0, /one-a to 1, and /one-b also
  // to 1, which pushes /one-a on to 2. Index 9 is past the five tiles then present, so /late goes
  // to the end. Equal indexes therefore end up in reverse of their given order.
  const auto result = DockTiles::inserting(
      {{"persistent-apps", 9, tile("/late", 0)}, {"persistent-apps", -3, tile("/first", 0)},
       {"persistent-apps", 1, tile("/one-a", 0)}, {"persistent-apps", 1, tile("/one-b", 0)}},
      list);
  EXPECT_EQ(paths(result), (std::vector<std::string>{"/first", "/one-b", "/one-a", "/0", "/1", "/late"}));
}

TEST(DockTiles, DamagedPreferencesAreNeitherChangedNorCountedAsChanged) {
  DockFixture f;
  f.scratch.write("home/Library/Preferences/test.dock.plist", "damaged");
  EXPECT_EQ(f.dock.removeApps({"/Applications/Foo.app"}), 0);
  EXPECT_EQ(f.restarts, 0);
  // Read as raw bytes, since the fixture's read would turn a damaged file into an empty dictionary
  // and hide a change.
  auto bytes = Platform::readWholeFile(f.file);
  EXPECT_EQ(bytes.value(), "damaged");
}

TEST(DockTiles, OrphansAreMissingAppsNotFoundThroughBookmarksNorOnVolumes) {
  DockFixture f;
  const std::string present = f.scratch.folder("Apps/Present.app");
  const std::string copy = f.scratch.folder("Elsewhere/Copy.app");
  const std::string missing = f.scratch / "Apps/Gone.app";
  // Of the tiles that lead nowhere, Moved.app is spared because its bookmark resolves to the copy,
  // Away.app because its volume may merely be unmounted, and NoApp because it lacks the app
  // extension. That leaves Gone.app and Lost.app, the latter also present in the other section
  // under a different case.
  f.write({tile(present, 0), tile(missing + "/", 0, "Gone Label"), tile(f.scratch / "Apps/Moved.app", 0, "", *Platform::Bookmark::make(copy)),
           tile("/Volumes/Disk/Away.app", 0), tile(f.scratch / "Apps/NoApp", 0), tile(f.scratch / "Apps/Lost.app", 0)},
          {tile(f.scratch / "Apps/lost.APP", 0)});
  const auto orphans = f.dock.orphans();
  EXPECT_EQ(orphans, (std::vector<DockTiles::Orphan>{{"Gone Label", missing + "/"}, {"Lost", f.scratch / "Apps/Lost.app"}}));
  // Two orphans but three tiles: lost.APP was listed once together with Lost.app, and removal
  // takes the tile from both sections.
  EXPECT_EQ(f.dock.removeOrphans(orphans), 3);
  EXPECT_EQ(f.section("recent-apps"), std::vector<std::string>{});
}

TEST(DockTiles, AppsInFoldersAndSharedAppsOfReceipts) {
  Testing::ScratchFolder scratch;
  const std::string x = scratch.folder("X");
  scratch.folder("X/A.app");
  scratch.folder("X/Sub/B.app");
  scratch.folder("X/Sub/Deeper/C.app");
  scratch.folder("X/Some.bundle/D.app");
  scratch.folder("X/.Hidden.app");
  scratch.write("X/File.app");
  ::symlink((x + "/A.app").c_str(), (x + "/Link.app").c_str());
  // Depth 2 reaches X/Sub/B.app but not C.app one level further down. Other bundles are not
  // entered, which leaves out D.app, and a hidden folder, a plain file and a symbolic link don't
  // count as apps even with the right extension.
  EXPECT_EQ(DockTiles::apps(x, 2), (std::vector<std::string>{x + "/A.app", x + "/Sub/B.app"}));
  EXPECT_TRUE(DockTiles::apps(x, 0).empty());

  const std::vector<TrashKit::TrashReceipt> receipts = {
      {"/Applications/Tool.app", "/t/Tool.app", 1, true, {}, {}, {}},
      {"/applications/Games", x, 1, true, {}, {}, {}},
      {"/Users/ann/Other.app", "/t/Other.app", 1, true, {}, {}, {}},
      {"/Applications/notes.txt", "/t/notes.txt", 1, false, {}, {}, {}}};
  // For the moved Games folder the apps are looked up where the folder is now, its trashed path,
  // with A and B as the result. Tool is itself an app, so its name is enough and nothing has to
  // exist at its trashed path. What came from a user's folder, or is no app, adds nothing.
  EXPECT_EQ(DockTiles::sharedApps(receipts), (std::vector<std::string>{"Tool", "A", "B"}));
}

TEST(DockTiles, OtherAccountsAreFoldersOtherThanSharedGuestHiddenAndOwn) {
  Testing::ScratchFolder scratch;
  const std::string users = scratch.folder("Users");
  scratch.folder("Users/Shared");
  scratch.folder("Users/Guest");
  scratch.folder("Users/.hidden");
  scratch.folder("Users/ann");
  scratch.write("Users/file");
  EXPECT_FALSE(DockTiles::otherAccountsExist(users, users + "/ann"));
  scratch.folder("Users/bob");
  EXPECT_TRUE(DockTiles::otherAccountsExist(users, users + "/ann"));
}

// A child that names itself `name`, runs as `uid` and waits to be signalled.
pid_t fakeProcess(const std::string& name, uid_t uid) {
  // The child writes one byte after it has taken its name and user id, and the parent waits for
  // it. Without this the parent could search for the process before it is recognisable.
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::prctl(PR_SET_NAME, name.c_str());
    // The group has to change first: once the user id is no longer root's, the process may not
    // change its groups. Failures leave through _exit, so the child runs none of the test
    // program's own exit handlers.
    if (uid != ::getuid() && (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)) ::_exit(3);
    const char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(4);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  // The parent has closed its own writing end, so if the child dies early the read returns 0 at
  // once instead of blocking, and the caller gets -1.
  const bool started = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  return started ? pid : -1;
}

TEST(DockTiles, RestartSignalsOnlyTheSignedInUsersProcessesOfThatName) {
  // A name of this test's own, so no one else's process is touched.
  const std::string name = "kvdock" + std::to_string(::getpid());
  const pid_t mine = fakeProcess(name, ::getuid());
  // Starting a process under another user id needs root. Without it the child exits and the
  // assertion on its pid below fails.
  const pid_t theirs = fakeProcess(name, 61002);
  ASSERT_GT(mine, 0);
  ASSERT_GT(theirs, 0);
  EXPECT_EQ(DockTiles::processes(name), std::vector<pid_t>{mine});
  DockTiles::terminate(name);
  int status = 0;
  // Waits until the child is gone, so the checks after it see a final status and no zombie is left
  // behind.
  ASSERT_EQ(::waitpid(mine, &status, 0), mine);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_EQ(::waitpid(theirs, &status, WNOHANG), 0);  // still running
  ::kill(theirs, SIGKILL);
  ::waitpid(theirs, &status, 0);
}

}  // namespace
