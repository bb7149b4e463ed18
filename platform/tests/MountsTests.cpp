#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "platform/Mounts.h"
#include "testsupport/Child.h"
#include "testsupport/LoopFileSystem.h"
#include "testsupport/Scratch.h"

namespace {
using Platform::Mounts::Mount;

TEST(Mounts, ParsesTheLinesOfAMountTable) {
  const std::string text =
      "22 1 252:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
      "30 22 0:42 / /Volumes/My\\040Disk\\134x rw master:3 shared:7 - tmpfs tmp\\040fs rw,size=16m\n"
      "31 22 0:55 /export/sub /mnt/nfs rw - nfs4 server:/export rw,vers=4.2\n"
      "too short\n"
      "32 22 0:56 / /no/separator rw shared:1 ext4 /dev/x rw\n"
      "33 22 x:56 / /bad/device rw - ext4 /dev/x rw\n"
      "34 30 259:1048575 / /big rw - xfs /dev/nvme0n1p1 rw";
  const std::vector<Mount> mounts = Platform::Mounts::parse(text);
  ASSERT_EQ(mounts.size(), 4u);
  EXPECT_EQ(mounts[0], (Mount{22, 1, makedev(252, 1), "/", "/", "ext4", "/dev/vda1", true}));
  EXPECT_EQ(mounts[1], (Mount{30, 22, makedev(0, 42), "/", "/Volumes/My Disk\\x", "tmpfs", "tmp fs", true}));
  EXPECT_EQ(mounts[2], (Mount{31, 22, makedev(0, 55), "/export/sub", "/mnt/nfs", "nfs4", "server:/export", false}));
  EXPECT_EQ(mounts[3].point, "/big");
  // The largest minor still fits the 32-bit device number and comes back whole.
  EXPECT_EQ(Platform::Mounts::fromDeviceNumber(Platform::Mounts::deviceNumber(mounts[3].device)), mounts[3].device);
}

// A tmpfs, and a bind mount of a folder in it, each found as the mount of the files below.
TEST(Mounts, TheLiveTableNamesTheMountAndDeviceOfAFile) {
  if (!Testing::canUseMountNamespaces()) GTEST_SKIP() << "mount namespaces are refused here";
  Testing::ScratchFolder scratch;
  const std::string disk = scratch.folder("disk"), bound = scratch.folder("bound");
  const int status = Testing::inChild([&] {
    if (!Testing::enterPrivateMountNamespace() || !Testing::mountTmpfs(disk)) return 10;
    if (::mkdir((disk + "/inner").c_str(), 0755) != 0) return 11;
    if (::mount((disk + "/inner").c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) != 0) return 12;
    struct stat status {};
    if (::stat(disk.c_str(), &status) != 0) return 13;
    const std::vector<Mount> mounts = Platform::Mounts::current();
    const Mount* tmpfs = nullptr;
    for (const Mount& mount : mounts)
      if (mount.point == disk) tmpfs = &mount;
    if (!tmpfs || tmpfs->type != "tmpfs" || tmpfs->device != status.st_dev || !tmpfs->isLocal) return 20;
    if (Platform::Mounts::mountPoint(disk + "/inner") != disk) return 21;
    if (Platform::Mounts::mountPoint(bound) != bound) return 22;
    if (Platform::Mounts::mountID(bound) == Platform::Mounts::mountID(disk)) return 23;
    if (Platform::Mounts::mountPoint(scratch / "missing")) return 24;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// Whether this kernel tells mount ids that no later mount takes (Linux 6.8).
bool uniqueIDs() {
  struct statx status {};
  return ::statx(AT_FDCWD, "/", 0, 0x4000 /* STATX_MNT_ID_UNIQUE */, &status) == 0 && (status.stx_mask & 0x4000) != 0;
}

// The mounts below a folder, parents first, each point once with the mount seen there. A
// mount at a point where one was before, stacked or after an unmount, has an id of its
// own: the kernel's old ids are taken again by later mounts, the unique ones never.
TEST(Mounts, MountsBelowAFolderAndIdsNoLaterMountTakes) {
  if (!Testing::canUseMountNamespaces()) GTEST_SKIP() << "mount namespaces are refused here";
  Testing::ScratchFolder scratch;
  const std::string folder = scratch.folder("folder"), disk = folder + "/disk";
  ASSERT_EQ(::mkdir(disk.c_str(), 0755), 0);
  const int status = Testing::inChild([&] {
    if (!Testing::enterPrivateMountNamespace() || !Testing::mountTmpfs(disk)) return 10;
    if (::mkdir((disk + "/in").c_str(), 0755) != 0 || !Testing::mountTmpfs(disk + "/in")) return 11;
    const auto first = Platform::Mounts::uniqueID(AT_FDCWD, disk.c_str());
    const auto inner = Platform::Mounts::uniqueID(AT_FDCWD, (disk + "/in").c_str());
    using Below = std::vector<Platform::Mounts::MountBelow>;
    if (!first || !inner || Platform::Mounts::below(folder) != Below{{"disk", *first}, {"disk/in", *inner}})
      return 20;
    if (::mount(disk.c_str(), disk.c_str(), nullptr, MS_BIND, nullptr) != 0) return 12;
    const auto stacked = Platform::Mounts::uniqueID(AT_FDCWD, disk.c_str());
    const Below now = Platform::Mounts::below(folder);
    if (!stacked || stacked == first || now.empty() || now[0] != Platform::Mounts::MountBelow{"disk", *stacked})
      return 21;
    if (!uniqueIDs()) return 0;  // the table's ids, which the next mount may take again
    if (::umount2(disk.c_str(), MNT_DETACH) != 0 || ::umount2(disk.c_str(), MNT_DETACH) != 0) return 13;
    if (!Testing::mountTmpfs(disk)) return 14;
    const auto again = Platform::Mounts::uniqueID(AT_FDCWD, disk.c_str());
    if (!again || again == first || again == stacked || again == inner) return 22;
    return Platform::Mounts::below(scratch / "missing").empty() ? 0 : 23;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
