// Folders the scan may not read, mount points, volume Trash folders and paths beyond the
// system's limit. Permission branches run in a child that drops to another user; mounts
// happen in a child inside a private mount namespace.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "ScanTestSupport.h"
#include "diskscan/DiskScanner.h"
#include "testsupport/Child.h"
#include "testsupport/Scratch.h"
#include "testsupport/Watchdog.h"

namespace {

using namespace ScanTests;
using DiskScanKit::DiskScanError;
using DiskScanKit::DiskScanner;
using DiskScanKit::ScanResult;

constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;

TEST(DiskScannerAccess, UnreadableFoldersAsAnotherUser) {
  Testing::ScratchFolder scratch;
  writeBytes(scratch.folder("open") + "/file", 4096);
  writeBytes(scratch.folder("closed") + "/file", 4096);
  ::chmod((scratch / "closed").c_str(), 0700);

  const int status = Testing::asUser(nobody, nogroup, [&] {
    // In the child: a thread started before the fork would not survive it.
    Testing::Watchdog watchdog(60, "unreadable folders");
    const ScanResult result = DiskScanner().scan(scratch.path(), plainOptions(2));
    if (result.unreadableDirectories != 1 || result.files != 1 || result.bytes != 4096) return 10;
    const auto closed = child(result.root, "closed");
    if (!closed || !closed->contentsUnknown() || !closed->children().empty()) return 11;
    if (child(result.root, "open")->contentsUnknown()) return 12;
    try {
      DiskScanner().scan(scratch / "closed", plainOptions(2));
      return 20;
    } catch (const DiskScanError& error) {
      if (error.kind() != DiskScanError::Case::rootUnreadable || error.code() != EACCES) return 21;
      if (error.path() != scratch / "closed") return 22;
      if (error.description().rfind("macOS did not let Kelvra read this folder.", 0) != 0) return 23;
    }
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(DiskScannerAccess, OwnFolderInsideAVolumeTrashThatRefusesTheUser) {
  Testing::ScratchFolder scratch;
  const std::string trash = scratch.folder(".Trashes");
  const std::string own = scratch.folder(".Trashes/" + std::to_string(nobody));
  scratch.folder(".Trashes/0");
  writeBytes(own + "/thrown-away", 8192);
  ::chown(own.c_str(), nobody, nogroup);
  ::chmod(trash.c_str(), 0711);  // others may pass through but not list it

  const int status = Testing::asUser(nobody, nogroup, [&] {
    // In the child: a thread started before the fork would not survive it.
    Testing::Watchdog watchdog(60, "volume Trash");
    const ScanOptions options = plainOptions(2, 0).includingVolumeTrash();
    const ScanResult result = DiskScanner().scan(scratch.path(), options);
    const auto node = child(result.root, ".Trashes");
    if (!node || node->children().size() != 1) return 10;
    if (node->children()[0]->name() != std::to_string(nobody)) return 11;
    if (result.files != 1 || result.bytes != 8192 || result.unreadableDirectories != 0) return 12;
    if (node->contentsUnknown()) return 13;
    // With the default names the Trash is not entered at all.
    const ScanResult skipping = DiskScanner().scan(scratch.path(), [] {
      ScanOptions o = plainOptions(2, 0);
      o.skippedNames = ScanOptions::defaultSkippedNames();
      return o;
    }());
    if (child(skipping.root, ".Trashes") || skipping.files != 0) return 14;
    // Measured on its own, as an update does with a new folder, it is read the same way.
    const std::optional<FileNode::Measured> measured = FileNode::measure(trash, DiskScanner(), options);
    if (!measured || measured->node->children().size() != 1) return 15;
    if (measured->node->totalBytes() != 8192) return 16;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(DiskScannerAccess, MountPointsAndBindMountsAreLeftOutUnlessCrossed) {
  if (!Testing::canUseMountNamespaces()) GTEST_SKIP() << "mount namespaces are refused here";
  Testing::ScratchFolder scratch;
  writeBytes(scratch.folder("home") + "/file", 4096);
  writeBytes(scratch.folder("source") + "/file", 8192);
  scratch.folder("bound");
  scratch.folder("tmpfs");

  const int status = Testing::inChild([&] {
    // In the child: a thread started before the fork would not survive it.
    Testing::Watchdog watchdog(60, "mount points");
    if (!Testing::enterPrivateMountNamespace()) return 10;
    if (::mount((scratch / "source").c_str(), (scratch / "bound").c_str(), nullptr, MS_BIND, nullptr) != 0) return 11;
    if (::mount("tmpfs", (scratch / "tmpfs").c_str(), "tmpfs", 0, "size=16m") != 0) return 12;
    writeBytes(scratch / "tmpfs/file", 4096);
    // A file of another device in a folder of the root's device.
    writeBytes(scratch / "home/covered", 0);
    if (::mount((scratch / "tmpfs/file").c_str(), (scratch / "home/covered").c_str(), nullptr, MS_BIND, nullptr) != 0)
      return 13;

    const ScanResult staying = DiskScanner().scan(scratch.path(), plainOptions(2, 0));
    if (child(staying.root, "bound") || child(staying.root, "tmpfs")) return 20;
    if (staying.files != 2 || staying.bytes != 4096 + 8192 || staying.directories != 3) return 21;

    ScanOptions crossing = plainOptions(2, 0);
    crossing.crossDeviceBoundaries = true;
    const ScanResult crossed = DiskScanner().scan(scratch.path(), crossing);
    if (!child(crossed.root, "bound") || !child(crossed.root, "tmpfs")) return 30;
    if (crossed.files != 5 || crossed.directories != 5) return 31;
    if (child(crossed.root, "bound")->totalBytes() != 8192) return 32;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(DiskScannerAccess, TheWholeSystemRootHasAnEmptyName) {
  if (!Testing::canUseMountNamespaces()) GTEST_SKIP() << "mount namespaces are refused here";
  Testing::ScratchFolder scratch;
  const int status = Testing::inChild([&] {
    // In the child: a thread started before the fork would not survive it.
    Testing::Watchdog watchdog(60, "scan of /");
    if (!Testing::enterPrivateMountNamespace()) return 10;
    if (::mount("tmpfs", scratch.path().c_str(), "tmpfs", 0, "size=16m") != 0) return 11;
    writeBytes(scratch.folder("Users/someone") + "/file", 4096);
    if (::chroot(scratch.path().c_str()) != 0 || ::chdir("/") != 0) return 12;
    const ScanResult result = DiskScanner().scan("/", plainOptions(2, 0));
    if (!result.root->name().empty() || result.root->path() != "/") return 20;
    const auto users = child(result.root, "Users");
    if (!users || users->path() != "/Users") return 21;
    if (!result.root->node("/Users/someone/file") || result.files != 1) return 22;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

using DiskScannerLongPaths = ScanTests::DeepScratch;

TEST_F(DiskScannerLongPaths, FoldersBeyondThePathLimitAreRead) {
  Testing::Watchdog watchdog(60, "long paths");
  const std::string deepest = makeDeepChain(scratch.path(), 60, 99, 5000);
  ASSERT_GT(deepest.size(), static_cast<std::size_t>(PATH_MAX));
  const ScanResult result = DiskScanner().scan(scratch.path(), plainOptions(2, 0));
  EXPECT_EQ(result.unreadableDirectories, 0);
  EXPECT_EQ(result.directories, 61);
  EXPECT_EQ(result.files, 1);
  EXPECT_EQ(result.bytes, 8192);
  EXPECT_TRUE(facts(result.root).consistent);
  EXPECT_EQ(facts(result.root).folderTotals.at(deepest), 8192);
}

}  // namespace
