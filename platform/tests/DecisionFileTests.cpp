/*
 * Tests reading a file that a decision rests on: its bytes come back together with its status. A
 * path that runs through a symbolic link, names something other than a regular file or holds more
 * than the limit is refused. The opened file owns its descriptor and passes it on when moved.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/DecisionFile.h"
#include "testsupport/Scratch.h"
#include "testsupport/Watchdog.h"

namespace {

constexpr std::size_t limit = 1'000'000;

TEST(DecisionFile, ReadsAPlainFileWithItsStatus) {
  Testing::ScratchFolder dir;
  const std::string path = dir.write("Info.plist", "hello");
  auto read = Platform::readDecisionFile(path, limit);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->bytes, "hello");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(read->info.st_ino, st.st_ino);
  EXPECT_EQ(read->info.st_uid, st.st_uid);
}

TEST(DecisionFile, SizeLimitIsInclusive) {
  Testing::ScratchFolder dir;
  EXPECT_TRUE(Platform::readDecisionFile(dir.write("exact", std::string(limit, 'x')), limit));
  // A file one byte over the limit is refused as a whole, not cut to 1,000,000 bytes.
  EXPECT_FALSE(Platform::readDecisionFile(dir.write("over", std::string(limit + 1, 'x')), limit));
  EXPECT_TRUE(Platform::readDecisionFile(dir.write("empty", ""), limit));
}

TEST(DecisionFile, RefusesWhatIsNoPlainFileOrRunsThroughALink) {
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here.
  Testing::Watchdog watchdog(30, "a FIFO must not block the reader");
  Testing::ScratchFolder dir;
  const std::string real = dir.write("real/Info.plist", "x");
  ASSERT_EQ(::symlink(real.c_str(), (dir / "link.plist").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "linked").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  dir.folder("folder");

  EXPECT_FALSE(Platform::readDecisionFile(dir / "link.plist", limit));          // the item is a link
  EXPECT_FALSE(Platform::readDecisionFile(dir / "linked/Info.plist", limit));   // a folder on the way is
  EXPECT_FALSE(Platform::readDecisionFile(dir / "fifo", limit));
  EXPECT_FALSE(Platform::readDecisionFile(dir / "folder", limit));
  EXPECT_FALSE(Platform::readDecisionFile(dir / "missing", limit));
  // Reads from this device never end, and its status gives no size to hold against the limit.
  EXPECT_FALSE(Platform::readDecisionFile("/dev/zero", limit));
  EXPECT_TRUE(Platform::readDecisionFile(real, limit));
}

TEST(DecisionFile, OpenedFileOwnsItsDescriptor) {
  Testing::ScratchFolder dir;
  int fd = -1;
  {
    auto opened = Platform::openDecisionFile(dir.write("f", "abc"));
    ASSERT_TRUE(opened);
    fd = opened->fd();
    EXPECT_GE(::fcntl(fd, F_GETFD), 0);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    // From here on only moved may close the descriptor, although opened is still alive until the
    // block ends.
    Platform::OpenedFile moved = std::move(*opened);
    EXPECT_EQ(moved.fd(), fd);
  }
  // Nothing in this test opens a file in between, so the number has not been reused and -1 means
  // closed.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

}  // namespace
