#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/NoFollowFolder.h"
#include "testsupport/Child.h"
#include "testsupport/LoopFileSystem.h"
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

// On one volume: folders made after a reading of the file systems' clock are stamped since
// it, and an old folder keeps its stamp through a rename into another folder.
void expectStampsSinceTheReading(const std::string& point) {
  ASSERT_EQ(::mkdir((point + "/old").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((point + "/elsewhere").c_str(), 0700), 0);
  // Made an hour ago, as far as a volume that stamps no birth can tell.
  const timespec hourAgo{::time(nullptr) - 3600, 0};
  const timespec times[] = {hourAgo, hourAgo};
  ASSERT_EQ(::utimensat(AT_FDCWD, (point + "/old").c_str(), times, 0), 0);
  const auto oldBorn = openOrFail(point + "/old").birthTime();
  ASSERT_TRUE(oldBorn) << oldBorn.errorText();
  while (Platform::stampedSince(*oldBorn, Platform::fileClockNow())) {
  }
  const timespec before = Platform::fileClockNow();
  for (int i = 0; i < 50; ++i) {
    const timespec reading = Platform::fileClockNow();
    const std::string made = point + "/new" + std::to_string(i);
    ASSERT_EQ(::mkdir(made.c_str(), 0700), 0);
    const auto born = openOrFail(made).birthTime();
    ASSERT_TRUE(born);
    EXPECT_TRUE(Platform::stampedSince(*born, reading))
        << i << ": " << born->time.tv_sec << "." << born->time.tv_nsec << " against " << reading.tv_sec << "."
        << reading.tv_nsec;
  }

  ASSERT_EQ(::rename((point + "/old").c_str(), (point + "/elsewhere/moved").c_str()), 0);
  const auto movedBorn = openOrFail(point + "/elsewhere/moved").birthTime();
  ASSERT_TRUE(movedBorn);
  EXPECT_EQ(movedBorn->time.tv_sec, oldBorn->time.tv_sec);
  EXPECT_EQ(movedBorn->time.tv_nsec, oldBorn->time.tv_nsec);
  EXPECT_FALSE(Platform::stampedSince(*movedBorn, before));
}

// The helper tells the folder it has just made from one that was moved in at its name by
// when each was stamped, which must hold on every kind of volume, at the stamp's grain
// (whole seconds where the volume keeps no fraction).
TEST(NoFollowFolder, AFolderIsStampedSinceTheClockReadBeforeItWasMadeOnEveryVolumeAndARenameKeepsIt) {
  if (!Testing::canUseMountNamespaces()) GTEST_SKIP() << "mount namespaces are refused here";
  Testing::ScratchFolder dir;
  const int status = Testing::inChild([&] {
    if (!Testing::enterPrivateMountNamespace()) return 10;
    int mounted = 0;
    for (std::size_t k = 0; k < Testing::volumeKinds().size(); ++k) {
      const Testing::VolumeKind& kind = Testing::volumeKinds()[k];
      SCOPED_TRACE(kind.name);
      const std::string volume = "volume" + std::to_string(k);
      std::string why;
      if (!Testing::mountVolume(kind, dir / (volume + ".img"), dir.folder(volume), &why)) {
        std::printf("%s is left out: %s\n", kind.name.c_str(), why.c_str());
        continue;
      }
      ++mounted;
      expectStampsSinceTheReading(dir / volume);
    }
    if (mounted == 0) return 11;
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  if (status == 11) GTEST_SKIP() << "mounting through a loop device is refused here";
  EXPECT_EQ(status, 0);
}

TEST(NoFollowFolder, AStampIsComparedAtItsGrain) {
  const timespec reading{100, 500'000'000};
  const struct {
    Platform::FileStamp stamp;
    bool since;
  } rows[] = {
      {{{100, 0}, 1'000'000'000}, true},  // a whole-second volume: made in the reading's second
      {{{99, 0}, 1'000'000'000}, false},  // ... and in the second before
      {{{100, 499'999'999}, 1}, false},   // nanoseconds: made just before the reading
      {{{100, 500'000'001}, 1}, true},
      {{{100, 490'000'000}, 10'000'000}, false},  // 10 ms: the reading's 10 ms began at .50
      {{{100, 500'000'000}, 100'000'000}, true},
  };
  for (const auto& row : rows)
    EXPECT_EQ(Platform::stampedSince(row.stamp, reading), row.since)
        << row.stamp.time.tv_sec << "." << row.stamp.time.tv_nsec << " at a grain of " << row.stamp.grain;
}
