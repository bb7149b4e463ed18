/*
 * Tests checks that foretell whether an item can be deleted or written, whether inode flags lock
 * it and whether it carries a POSIX ACL. Real files get their flags, owners, modes and attributes
 * through system calls, and tests skip where the scratch file system keeps no flags or ACLs. Root
 * sets the scene, and for permissions a child running as user 4242 asks the same questions without
 * root's rights. The last test uses inotify to show that the checks open nothing.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "platform/FileChecks.h"
#include "testsupport/Child.h"
#include "testsupport/Scratch.h"

namespace {

// Adds one inode flag by reading the current flags and writing them back with it, so the others
// survive. O_NONBLOCK keeps the open from waiting on a FIFO. False means that the open or either
// ioctl failed, and the caller then skips its test.
bool setFlag(const std::string& path, int flag) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags |= flag;
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

// A POSIX access ACL granting user 4242 read, as the kernel stores it.
std::string accessAcl() {
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  const std::uint32_t version = 2;
  // An Entry takes 2 + 2 + 4 = 8 bytes without padding, so the attribute is 4 + 5 * 8 = 44 bytes
  // long. The kernel reads these bytes as they lie in memory, so field order and widths must stay.
  const Entry entries[] = {
      {0x01, 6, 0xffffffff}, {0x02, 4, 4242}, {0x04, 4, 0xffffffff}, {0x10, 4, 0xffffffff}, {0x20, 4, 0xffffffff}};
  std::string bytes(reinterpret_cast<const char*>(&version), sizeof version);
  bytes.append(reinterpret_cast<const char*>(entries), sizeof entries);
  return bytes;
}

TEST(FileChecks, DeletableFollowsFlagsOfTheItemAndItsFolder) {
  Testing::ScratchFolder dir;
  const std::string plain = dir.write("plain", "x");
  const std::string locked = dir.write("locked", "x");
  const std::string appendOnlyItem = dir.write("appendonly", "x");
  const std::string appendFolder = dir.folder("appendfolder");
  const std::string insideAppend = dir.write("appendfolder/x", "x");
  if (!setFlag(locked, FS_IMMUTABLE_FL) || !setFlag(appendOnlyItem, FS_APPEND_FL) ||
      !setFlag(appendFolder, FS_APPEND_FL))
    GTEST_SKIP() << "the scratch file system keeps no inode flags";

  EXPECT_TRUE(Platform::isDeletable(plain));
  EXPECT_FALSE(Platform::isDeletable(locked));
  EXPECT_TRUE(Platform::isImmutableOrAppendOnly(locked));
  EXPECT_FALSE(Platform::isDeletable(appendOnlyItem));
  // This file has no flag of its own, but deleting it would take a name out of an append-only
  // folder, which the kernel refuses.
  EXPECT_FALSE(Platform::isDeletable(insideAppend));
  EXPECT_FALSE(Platform::isImmutableOrAppendOnly(plain));
  EXPECT_FALSE(Platform::isDeletable(dir / "missing"));
}

TEST(FileChecks, DeletableUsesTheEffectiveIdsAndTheStickyBit) {
  // The scratch folder is opened to 0755 so that user 4242 can reach the items. Otherwise refusals
  // could come from the path and prove nothing about the folders below.
  Testing::ScratchFolder dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string rootsFolder = dir.folder("rootonly");
  const std::string rootsFile = dir.write("rootonly/f", "x");
  const std::string sticky = dir.folder("sticky");
  ::chmod(sticky.c_str(), 01777);
  // Mode 01777 lets anyone add files to the folder, but only a file's owner, the folder's owner or
  // a privileged process may remove them.
  const std::string rootsInSticky = dir.write("sticky/roots", "x");
  const std::string theirs = dir.write("sticky/theirs", "x");
  ASSERT_EQ(::chown(theirs.c_str(), 4242, 4242), 0);
  (void)rootsFolder;

  EXPECT_TRUE(Platform::isDeletable(rootsFile));
  EXPECT_TRUE(Platform::isDeletable(rootsInSticky));
  // Each wrong answer sets its own bit, so the result names the failures: 5 = 1 + 4 would mean
  // that root's file seemed deletable and the user's own did not. Only 0 passes.
  EXPECT_EQ(Testing::asUser(4242, 4242,
                            [&] {
                              return (Platform::isDeletable(rootsFile) ? 1 : 0) |
                                     (Platform::isDeletable(rootsInSticky) ? 2 : 0) |
                                     (Platform::isDeletable(theirs) ? 0 : 4) |
                                     (Platform::isWritable(rootsFile) ? 8 : 0);
                            }),
            0);
}

TEST(FileChecks, ExtendedAclsArePosixAcls) {
  Testing::ScratchFolder dir;
  const std::string plain = dir.write("plain", "x");
  const std::string listed = dir.write("listed", "x");
  const std::string folder = dir.folder("folder");
  const std::string acl = accessAcl();
  if (::setxattr(listed.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
    GTEST_SKIP() << "the scratch file system keeps no POSIX ACLs";
  // A default ACL only shapes items created in the folder later, yet it counts as an extended ACL
  // too.
  ASSERT_EQ(::setxattr(folder.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0), 0);
  ASSERT_EQ(::symlink(listed.c_str(), (dir / "link").c_str()), 0);

  EXPECT_FALSE(Platform::hasExtendedACL(plain));
  EXPECT_TRUE(Platform::hasExtendedACL(listed));
  EXPECT_TRUE(Platform::hasExtendedACL(folder));
  EXPECT_FALSE(Platform::hasExtendedACL(dir / "link")) << "the link is judged, not its target";
}

TEST(FileChecks, FlagsAreReadWithoutOpeningAnythingALinkOnTheWayLeadsTo) {
  Testing::ScratchFolder dir;
  const std::string elsewhere = dir.folder("elsewhere");
  const std::string file = dir.write("elsewhere/file", "x");
  const std::string fifo = elsewhere + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), (dir / "home").c_str()), 0);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The watches are added once the files exist, so the setup leaves no events. They follow the
  // inode, so an open through the link "home" would be seen as well.
  ASSERT_GE(::inotify_add_watch(watch, file.c_str(), IN_OPEN), 0);
  ASSERT_GE(::inotify_add_watch(watch, fifo.c_str(), IN_OPEN), 0);

  for (const char* name : {"home/file", "home/fifo", "elsewhere/file", "elsewhere/fifo"}) {
    EXPECT_FALSE(Platform::isImmutableOrAppendOnly(dir / name)) << name;
    // The answer does not matter here, only whether asking opens the item.
    Platform::isDeletable(dir / name);
  }
  char events[4096];
  // The watch is non-blocking, so read returns -1 when no event is queued and a positive size when
  // there is one.
  EXPECT_LT(::read(watch, events, sizeof events), 0) << "something was opened";
  ::close(watch);
}

}  // namespace
