#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/NoFollowFolder.h"
#include "testsupport/Child.h"
#include "testsupport/Scratch.h"

namespace {
using Platform::NoFollowFolder;

NoFollowFolder openOrFail(const std::string& path) {
  auto opened = NoFollowFolder::open(path);
  if (!opened) ADD_FAILURE() << path << ": " << opened.errorText();
  return std::move(opened).value();
}

int openError(const std::string& path) {
  auto opened = NoFollowFolder::open(path);
  return opened.error();
}

TEST(NoFollowFolder, RefusesALinkAnywhereOnTheWay) {
  Testing::ScratchFolder dir;
  dir.folder("real/inner");
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  dir.write("file", "x");

  EXPECT_EQ(openError(dir / "real/inner"), 0);
  EXPECT_EQ(openError(dir / "link/inner"), ELOOP);
  EXPECT_EQ(openError(dir / "link"), ELOOP);
  EXPECT_EQ(openError(dir / "file"), ENOTDIR);
  EXPECT_EQ(openError(dir / "missing"), ENOENT);

  NoFollowFolder base = openOrFail(dir.path());
  auto child = base.openChild("link");
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), ELOOP);
  EXPECT_EQ(base.openChild("../x").error(), EINVAL);
}

// Inside a folder: no link, no way above it, and on request no mount below it, a bind
// mount of the same file system over a folder or over a file included. In a child, in a
// private mount namespace.
TEST(NoFollowFolder, BeneathAFolderAndOnItsMount) {
  Testing::ScratchFolder dir;
  dir.folder("root/inside");
  dir.folder("root/mounted");
  dir.folder("outside");
  dir.write("root/inside/f", "x");
  dir.write("root/file", "x");
  dir.write("outside/f", "y");
  ASSERT_EQ(::symlink("inside", (dir / "root/link").c_str()), 0);
  const int status = Testing::inChild([&] {
    if (!Testing::enterPrivateMountNamespace()) return 10;
    if (::mount((dir / "outside").c_str(), (dir / "root/mounted").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount((dir / "outside/f").c_str(), (dir / "root/file").c_str(), nullptr, MS_BIND, nullptr) != 0)
      return 10;
    const int root = ::open((dir / "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const auto error = [&](const char* path, bool sameMount) {
      const auto opened = Platform::openat2Beneath(root, path, O_PATH | O_CLOEXEC, sameMount);
      return opened ? 0 : opened.error();
    };
    struct stat info {};
    const bool right = error("inside/f", true) == 0 && error("link/f", false) == ELOOP &&
                       error("../outside/f", false) == EXDEV && error("inside/../../outside", false) == EXDEV &&
                       error((dir / "outside").c_str(), false) == EXDEV && error("mounted/f", false) == 0 &&
                       error("mounted/f", true) == EXDEV && error("file", true) == EXDEV &&
                       Platform::statUnmounted(root, "inside", &info) == 0 && S_ISDIR(info.st_mode) &&
                       Platform::statUnmounted(root, "link", &info) == 0 && S_ISLNK(info.st_mode) &&
                       Platform::statUnmounted(root, "file", &info) == EXDEV &&
                       Platform::statUnmounted(root, "mounted", &info) == EXDEV;
    return right ? 0 : 1;
  });
  if (status == 10) GTEST_SKIP() << "mount namespaces are refused here";
  EXPECT_EQ(status, 0);
}

TEST(NoFollowFolder, RenamesExclusivelyAndMovesTheLinkItself) {
  Testing::ScratchFolder dir;
  dir.folder("from");
  dir.folder("to");
  dir.write("from/a", "a");
  dir.write("to/taken", "t");
  ASSERT_EQ(::symlink("/nowhere", (dir / "from/dangling").c_str()), 0);
  NoFollowFolder from = openOrFail(dir / "from");
  NoFollowFolder to = openOrFail(dir / "to");

  EXPECT_EQ(from.renameChild("a", to, "taken"), EEXIST);
  EXPECT_EQ(from.renameChild("a", to, "b"), 0);
  struct stat st;
  EXPECT_EQ(to.childStatus("b", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(from.childStatus("a", &st), ENOENT);

  EXPECT_EQ(from.renameChild("dangling", to, "l"), 0);
  ASSERT_EQ(::lstat((dir / "to/l").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(from.renameChild("a/../x", to, "y"), EINVAL);
}

TEST(NoFollowFolder, KeepsActingOnTheFolderItOpenedAfterARename) {
  Testing::ScratchFolder dir;
  dir.folder("first");
  dir.write("first/item", "x");
  NoFollowFolder first = openOrFail(dir / "first");
  ASSERT_EQ(::rename((dir / "first").c_str(), (dir / "moved").c_str()), 0);
  dir.folder("first");  // a stand-in under the old name
  EXPECT_EQ(first.makeChildFolder("made", 0700), 0);
  struct stat st;
  EXPECT_EQ(::lstat((dir / "moved/made").c_str(), &st), 0);
  EXPECT_NE(::lstat((dir / "first/made").c_str(), &st), 0);
  EXPECT_EQ(first.removeChildFolder("made"), 0);
  EXPECT_EQ(first.status(&st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(NoFollowFolder, AHandleNamesOneFolderEvenWhereItsInodeNumberIsGivenAgain) {
  Testing::ScratchFolder dir;
  const auto handleOf = [](const std::string& path) { return openOrFail(path).handle().value_or(""); };
  const std::string first = handleOf(dir.folder("a"));
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(::rename((dir / "a").c_str(), (dir / "b").c_str()), 0);
  EXPECT_EQ(handleOf(dir / "b"), first) << "the same folder under another name";
  EXPECT_NE(handleOf(dir.folder("c")), first);

  // A file system such as ext4 hands a freed inode number to the next folder made: the
  // handle tells the two apart.
  struct stat gone;
  ASSERT_EQ(::stat((dir / "b").c_str(), &gone), 0);
  ASSERT_EQ(::rmdir((dir / "b").c_str()), 0);
  for (int tries = 0; tries < 100; ++tries) {
    const std::string next = dir.folder("d" + std::to_string(tries));
    struct stat made;
    ASSERT_EQ(::stat(next.c_str(), &made), 0);
    if (made.st_ino == gone.st_ino) {
      EXPECT_NE(handleOf(next), first) << "a new folder with the number of one removed";
      return;
    }
  }
  GTEST_SKIP() << "this file system gave no folder the freed inode number again";
}

}  // namespace

namespace {
bool notAfter(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec);
}
}  // namespace

// The helper tells the folder it has just made from one that was moved in at its name by
// when each was born: a folder made after a reading of the file systems' clock is born no
// earlier, and a rename, into another folder too, leaves the birth as it was.
TEST(NoFollowFolder, AFolderIsBornNoEarlierThanTheClockReadBeforeItWasMadeAndARenameKeepsIt) {
  Testing::ScratchFolder dir;
  dir.folder("old");
  dir.folder("elsewhere");
  const auto oldBorn = openOrFail(dir / "old").birthTime();
  ASSERT_TRUE(oldBorn) << oldBorn.errorText();
  while (notAfter(Platform::fileClockNow(), *oldBorn)) {
  }
  const timespec before = Platform::fileClockNow();
  dir.folder("new");
  const auto newBorn = openOrFail(dir / "new").birthTime();
  ASSERT_TRUE(newBorn);
  EXPECT_TRUE(notAfter(before, *newBorn));

  ASSERT_EQ(::rename((dir / "old").c_str(), (dir / "elsewhere/moved").c_str()), 0);
  const auto movedBorn = openOrFail(dir / "elsewhere/moved").birthTime();
  ASSERT_TRUE(movedBorn);
  EXPECT_EQ(movedBorn->tv_sec, oldBorn->tv_sec);
  EXPECT_EQ(movedBorn->tv_nsec, oldBorn->tv_nsec);
  EXPECT_FALSE(notAfter(before, *movedBorn));
}
