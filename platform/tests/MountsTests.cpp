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

}  // namespace
