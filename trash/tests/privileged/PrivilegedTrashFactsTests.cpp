/*
 * Checks, on real files, when the privileged trash refuses a folder because something inside
 * belongs to another person, and when it gives up looking. The tests build a scratch tree as root,
 * give items to other user ids or change modes, then ask othersInside for a sentence; no sentence
 * means nothing stands in the way. looksInside decides whether a bundle is entered, so the bundle
 * tests change one mode, link or property at a time. Root is needed to give files away.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/PropertyList.h"
#include "testsupport/Child.h"
#include "testsupport/Scratch.h"
#include "trash/PrivilegedTrashFacts.h"

namespace {
using namespace TrashKit::PrivilegedTrash;
using Platform::PropertyList::Dictionary;

constexpr uid_t caller = 4242;

// Owner 0 and the caller are the ids this walk is told to accept. The limit and the clock can be
// replaced, so a test reaches either bound without many files or real waiting.
std::optional<std::string> walk(const std::string& folder, std::uint64_t limit = walkLimit, Clock now = monotonicNow) {
  return othersInside(folder, {.owner = 0, .user = caller, .limit = limit, .now = std::move(now)});
}

std::string writePlist(Testing::ScratchFolder& dir, const std::string& relative, const Dictionary& contents) {
  return dir.write(relative, *Platform::PropertyList::encode(Platform::PropertyList::Value(contents)));
}

// A folder that is a bundle by its Contents: folder, Contents and Info.plist locked down.
std::string sealedBundle(Testing::ScratchFolder& dir, const std::string& relative) {
  // The modes are set outright because those left by the umask might let the group write, and one
  // such mode is enough to unseal the bundle.
  const std::string folder = dir.folder(relative + "/Contents");
  writePlist(dir, relative + "/Contents/Info.plist", {{"CFBundleIdentifier", "com.example.tool"}});
  ::chmod((dir / relative).c_str(), 0755);
  ::chmod(folder.c_str(), 0755);
  ::chmod((folder + "/Info.plist").c_str(), 0644);
  return dir / relative;
}

TEST(FolderWalk, OwnersThatCountAsAnotherPersons) {
  // The rows mark the edges: 499 passes and 500 is refused, 2147483646 is refused and 2147483647
  // passes. The caller, 4242, lies between them and passes only because it is the walk's user.
  struct Row {
    uid_t owner;
    bool refused;
  } rows[] = {{0, false},  {caller, false}, {499, false},          {4'294'967'294u, false}, {2'147'483'647u, false},
              {501, true}, {500, true},     {2'147'483'646u, true}};
  for (const Row& row : rows) {
    Testing::ScratchFolder dir;
    const std::string folder = dir.folder("Library/Application Support/Tool");
    const std::string file = dir.write("Library/Application Support/Tool/deep/er/file", "x");
    ASSERT_EQ(::lchown(file.c_str(), row.owner, row.owner), 0);
    const auto sentence = walk(folder);
    if (row.refused)
      EXPECT_EQ(sentence, othersFilesFailure) << row.owner;
    else
      EXPECT_EQ(sentence, std::nullopt) << row.owner;
  }
  EXPECT_FALSE(isAnotherPersons(501, 501, caller)) << "the owner the mover asks for";
}

TEST(FolderWalk, CountsHiddenItemsAndLinksButNeverFollowsThem) {
  Testing::ScratchFolder dir;
  const std::string folder = dir.folder("Tool");
  const std::string elsewhere = dir.write("elsewhere/theirs", "x");
  ASSERT_EQ(::chown(elsewhere.c_str(), 501, 501), 0);
  // The link is root's and only the file behind it is 501's, so a refusal here would mean the walk
  // had gone through the link.
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (folder + "/link").c_str()), 0);
  EXPECT_EQ(walk(folder), std::nullopt) << "a link to a folder is not entered";

  const std::string hidden = dir.write("Tool/.hidden/file", "x");
  ASSERT_EQ(::chown(hidden.c_str(), 501, 501), 0);
  EXPECT_EQ(walk(folder), othersFilesFailure);

  Testing::ScratchFolder links;
  ASSERT_EQ(::symlink("/nowhere", (links / "theirs").c_str()), 0);
  ASSERT_EQ(::lchown((links / "theirs").c_str(), 501, 501), 0);
  EXPECT_EQ(walk(links.path()), othersFilesFailure) << "a link is an item of its own owner";

  // The folder behind this link now holds 501's hidden file, so following it would give
  // othersFilesFailure. The other sentence shows that the walk stopped at the link.
  ASSERT_EQ(::symlink(dir.path().c_str(), (links / "swapped").c_str()), 0);
  EXPECT_EQ(walk(links / "swapped/Tool"), lookThroughFailure) << "nor is a link on the way to the folder followed";
}

TEST(FolderWalk, GivesUpOnLimitsDeadlinesAndUnreadableFolders) {
  Testing::ScratchFolder dir;
  const std::string folder = dir.folder("Tool");
  dir.write("Tool/a", "x");
  dir.write("Tool/b/c", "x");
  dir.write("Tool/b/d", "x");
  // The items are a, b, b/c and b/d. The folder itself is not counted, so a limit of 4 is just
  // enough.
  EXPECT_EQ(walk(folder, 4), std::nullopt);
  EXPECT_EQ(walk(folder, 3), lookThroughFailure) << "four items, a limit of three";

  double seconds = 0;
  // Each reading moves the clock on by 6 seconds. With one reading at the start and one per item,
  // the third item comes at 18 seconds, past 15; at 3 seconds a reading the fourth comes at 12, in
  // time. The large limit keeps the item count out of the result.
  const Clock slow = [&] { return Platform::Date(seconds += 6.0); };
  EXPECT_EQ(walk(folder, 1'000'000, slow), lookThroughFailure) << "more than 15 seconds by the third item";
  seconds = 0;
  const Clock steady = [&] { return Platform::Date(seconds += 3.0); };
  EXPECT_EQ(walk(folder, 1'000'000, steady), std::nullopt);

  EXPECT_EQ(walk(dir / "missing"), lookThroughFailure);

  const std::string closed = dir.folder("Tool/closed");
  ::chmod(closed.c_str(), 0700);
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(folder.c_str(), 0755);
  ::chmod((dir / "Tool/b").c_str(), 0755);
  // Root can read a folder of mode 0700 whoever owns it, so the walk runs as the caller. The
  // folders around the closed one are opened to all, which leaves it alone to stop the walk.
  EXPECT_EQ(Testing::asUser(caller, caller, [&] { return walk(folder) == lookThroughFailure ? 0 : 1; }), 0);
}

TEST(FolderWalk, SealedBundlesAreNotEntered) {
  Testing::ScratchFolder dir;
  const std::string folder = dir.folder("Tool");
  const std::string app = dir.write("Tool/Tool.APP/Contents/MacOS/theirs", "x");
  ASSERT_EQ(::chown(app.c_str(), 501, 501), 0);
  EXPECT_FALSE(looksInside(dir / "Tool/Tool.APP", 0));
  EXPECT_EQ(walk(folder), std::nullopt) << "the app is moved whole";

  const std::string sealed = sealedBundle(dir, "Tool/Engine");
  const std::string inside = dir.write("Tool/Engine/Contents/theirs", "x");
  ASSERT_EQ(::chown(inside.c_str(), 501, 501), 0);
  EXPECT_FALSE(looksInside(sealed, 0));
  EXPECT_EQ(walk(folder), std::nullopt);
  EXPECT_TRUE(looksInside(sealed, caller)) << "sealed to root's items, not the caller's";

  ::chmod((sealed + "/Contents").c_str(), 0775);
  EXPECT_TRUE(looksInside(sealed, 0)) << "a group-writable Contents folder";
  EXPECT_EQ(walk(folder), othersFilesFailure);
  ::chmod((sealed + "/Contents").c_str(), 0755);

  ASSERT_EQ(::link((sealed + "/Contents/Info.plist").c_str(), (dir / "second-link").c_str()), 0);
  EXPECT_TRUE(looksInside(sealed, 0)) << "an Info.plist with a second hard link";
  ::unlink((dir / "second-link").c_str());
  EXPECT_FALSE(looksInside(sealed, 0));

  ::chmod(sealed.c_str(), 0757);
  EXPECT_TRUE(looksInside(sealed, 0)) << "a folder others may write";
}

TEST(FolderWalk, FlatBundlesSealedByLSIsPackage) {
  Testing::ScratchFolder dir;
  // With no Contents folder, the seal rests on an Info.plist at the top, and only the Boolean true
  // for LSIsPackage counts.
  const std::string flat = dir.folder("Flat");
  ::chmod(flat.c_str(), 0755);
  EXPECT_TRUE(looksInside(flat, 0)) << "no Info.plist";

  writePlist(dir, "Flat/Info.plist", {{"LSIsPackage", true}});
  ::chmod((flat + "/Info.plist").c_str(), 0644);
  EXPECT_FALSE(looksInside(flat, 0));

  writePlist(dir, "Flat/Info.plist", {{"LSIsPackage", false}});
  EXPECT_TRUE(looksInside(flat, 0));
  writePlist(dir, "Flat/Info.plist", {{"LSIsPackage", 1}});
  EXPECT_TRUE(looksInside(flat, 0)) << "a number is not a Boolean";

  const std::string xml = *Platform::PropertyList::encode(
      Platform::PropertyList::Value(Dictionary{{"LSIsPackage", true}}), Platform::PropertyList::Format::xml);
  std::string padded = xml;
  // The spaces go in before the closing tag and bring the file to exactly 2,000,000 bytes. It is
  // still a well-formed list that says true, so its size alone decides.
  padded.insert(padded.rfind("</plist>"), std::string(2'000'000 - xml.size(), ' '));
  dir.write("Flat/Info.plist", padded);
  EXPECT_TRUE(looksInside(flat, 0)) << "an Info.plist of 2,000,000 bytes is not read";

  // The short list that would seal the folder is put back, which leaves the mode as the only
  // reason to look inside.
  dir.write("Flat/Info.plist", xml);
  ::chmod((flat + "/Info.plist").c_str(), 0664);
  EXPECT_TRUE(looksInside(flat, 0)) << "a group-writable Info.plist";
}

TEST(FolderWalk, FactsReadTheItemItself) {
  Testing::ScratchFolder dir;
  const std::string file = dir.write("file", "x");
  ::chmod(file.c_str(), 0640);
  ASSERT_EQ(::symlink(file.c_str(), (dir / "link").c_str()), 0);
  const auto facts = Facts::of(file);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->owner, 0u);
  EXPECT_EQ(facts->mode, S_IFREG | 0640);
  EXPECT_FALSE(facts->extendedACL);
  // The mode is the link's own, not that of the file it points to, and a missing path gives no
  // facts at all.
  EXPECT_TRUE(S_ISLNK(Facts::of(dir / "link")->mode));
  EXPECT_FALSE(Facts::of(dir / "missing"));
}

}  // namespace
