#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <random>

#include "ScanTestSupport.h"
#include "SharingTestSupport.h"
#include "diskscan/DuplicateFinder.h"
#include "diskscan/StorageSharing.h"
#include "testsupport/Watchdog.h"

namespace {
using namespace DiskScanKit::StorageSharing;
using DiskScanKit::BlockSharing;
using DiskScanKit::DuplicateFinder;
using DiskScanKit::DuplicateReport;
using SharingTests::allocatedBytes;
using SharingTests::writeData;

constexpr std::int64_t noLimit = 1'000'000;

Platform::WallClock fixedClock() {
  return [] { return Platform::Date(0); };
}

Removal removing(const std::vector<Item>& items, const std::vector<Mount>& mounts = {}, std::int64_t limit = noLimit,
                 const BlockSharing::AttributeCall& attributes = {}) {
  return removal(items, limit, 60, fixedClock(), mounts, {}, attributes);
}

Item fileItem(const std::string& path, std::int64_t bytes = 0) { return {path, false, bytes}; }
Item folderItem(const std::string& path, std::int64_t bytes) { return {path, true, bytes}; }

TEST(StorageSharing, LocalityByTheDeepestMount) {
  const std::vector<Mount> mounts = {
      {"/", true, "/dev/vda", 1},
      {"/Volumes/Share", false, "//server/share", 2},
      {"/Volumes/Share/disk", true, "/dev/sdb1", 3},
      {"/Volumes/Twice", true, "/dev/sdc1", 4},
      {"/Volumes/Twice", false, "server:/twice", 5},
  };
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/Users/me/file", true},
      {"/Volumes/Share", false},
      {"/Volumes/Share/a", false},
      {"/Volumes/Share/disk/a", true},
      {"/Volumes/Shared/a", true},   // a longer name is not below the point
      {"/Volumes/Twice/a", false},   // the later of two mounts at one point decides
      {"relative/path", true},       // no mount holds it
  };
  for (const auto& [path, local] : cases) EXPECT_EQ(isLocal(path, mounts), local) << path;
  EXPECT_TRUE(isLocal("/Volumes/Share/a", {}));
}

TEST(StorageSharing, FactsOfOneFile) {
  Testing::ScratchFolder scratch;
  ASSERT_TRUE(writeData(scratch / "plain", 10000));
  ASSERT_TRUE(writeData(scratch / "linked", 10000));
  ASSERT_EQ(::link((scratch / "linked").c_str(), (scratch / "other name").c_str()), 0);
  ASSERT_EQ(::symlink("plain", (scratch / "link").c_str()), 0);
  const std::int64_t allocated = allocatedBytes(scratch / "plain");
  EXPECT_EQ(file(scratch / "plain", {}), (File{allocated, allocated, false}));
  EXPECT_EQ(file(scratch / "linked", {}), (File{allocated, 0, true}));
  EXPECT_TRUE(file(scratch / "linked", {})->isShared());
  EXPECT_EQ(file(scratch / "link", {}), std::nullopt);
  EXPECT_EQ(file(scratch.path(), {}), std::nullopt);
  EXPECT_EQ(file(scratch / "missing", {}), std::nullopt);
  EXPECT_EQ(file(scratch / "plain", {{scratch.path(), false, "server:/x", 9}}), std::nullopt);
}

TEST(StorageSharing, HardLinksFreeTheirBlocksWhenEveryNameGoes) {
  Testing::ScratchFolder scratch;
  ASSERT_TRUE(writeData(scratch / "a", 10000));
  ASSERT_EQ(::link((scratch / "a").c_str(), (scratch / "b").c_str()), 0);
  const std::int64_t allocated = allocatedBytes(scratch / "a");
  EXPECT_EQ(removing({fileItem(scratch / "a", 1), fileItem(scratch / "b", 1)}), (Removal{allocated, 0, 0, false, false}));
  EXPECT_EQ(removing({fileItem(scratch / "a", 1)}), (Removal{0, 1, 0, false, false}));
  // Both names inside one folder item.
  EXPECT_EQ(removing({folderItem(scratch.path(), 1)}), (Removal{allocated, 0, 0, false, false}));
}

TEST(StorageSharing, ItemsNotLookedAt) {
  Testing::ScratchFolder scratch;
  ASSERT_TRUE(writeData(scratch / "a", 10000));
  ASSERT_EQ(::symlink("a", (scratch / "link").c_str()), 0);
  const std::vector<Mount> share = {{scratch / "share", false, "server:/share", 9}};
  struct Case {
    const char* what;
    std::vector<Item> items;
    std::int64_t limit;
    Removal expected;
  };
  const std::vector<Case> cases = {
      {"vanished file and link", {fileItem(scratch / "gone", 500), fileItem(scratch / "link", 500)}, noLimit, {}},
      {"limit 0", {fileItem(scratch / "a", 700), folderItem(scratch.path(), 300)}, 0, {1000, 0, 0, true, false}},
      {"negative figure", {fileItem(scratch / "a", -700)}, 0, {0, 0, 0, true, false}},
      {"on a share, limit spent", {fileItem(scratch / "share/x", 700), fileItem(scratch / "share/y", -1)}, 0,
       {700, 0, 0, false, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(removing(c.items, share, c.limit), c.expected) << c.what;
}

// The clock moves one second each time it is read; the cancellation test answers as told.
TEST(StorageSharing, DeadlineAndCancellationStopLooking) {
  Testing::ScratchFolder scratch;
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(writeData(scratch / name, 4096));
  const std::int64_t each = allocatedBytes(scratch / "a");
  const std::vector<Item> items = {fileItem(scratch / "a", 100), fileItem(scratch / "b", 100), fileItem(scratch / "c", 100)};
  double seconds = 0;
  const Platform::WallClock ticking = [&] { return Platform::Date(seconds++); };
  // Started at 0; asked at 1 and 2 (not past 1.5 at 1), so a is looked at and b and c are estimated.
  EXPECT_EQ(removal(items, noLimit, 1.5, ticking, {}, {}), (Removal{each + 200, 0, 0, true, false}));
  int asked = 0;
  EXPECT_EQ(removal(items, noLimit, 60, fixedClock(), {}, [&] { return ++asked > 2; }),
            (Removal{2 * each + 100, 0, 0, true, false}));
  // A folder stops between its entries: one file looked at, the figure less it (here below 0) for the rest.
  asked = 0;
  EXPECT_EQ(removal({folderItem(scratch.path(), 50)}, noLimit, 60, fixedClock(), {}, [&] { return ++asked > 2; }),
            (Removal{each, 0, 0, true, false}));
}

TEST(StorageSharing, AFolderWithAnUnreadableSubfolder) {
  Testing::ScratchFolder scratch;
  scratch.folder("top/closed");
  ASSERT_TRUE(writeData(scratch / "top/readable", 10000));
  ASSERT_TRUE(writeData(scratch / "top/closed/hidden", 10000));
  ASSERT_EQ(::chmod((scratch / "top/closed").c_str(), 0), 0);
  const std::int64_t allocated = allocatedBytes(scratch / "top/readable");
  struct Case {
    std::int64_t figure, expected;
  };
  // What the readable file frees, plus the figure less what was seen (never below 0).
  for (const Case c : {Case{allocated + 5000, allocated + 5000}, Case{100, allocated}}) {
    const int status = Testing::asUser(65534, 65534, [&] {
      const Removal got = removing({folderItem(scratch / "top", c.figure)});
      return got == Removal{c.expected, 0, 0, true, true} ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << c.figure;
  }
  ::chmod((scratch / "top/closed").c_str(), 0755);
}

TEST(StorageSharing, ASharesMountPointInsideAFolderIsNotEntered) {
  Testing::ScratchFolder scratch;
  scratch.folder("top/mount");
  ASSERT_TRUE(writeData(scratch / "top/mine", 10000));
  ASSERT_TRUE(writeData(scratch / "top/mount/theirs", 10000));
  const std::int64_t allocated = allocatedBytes(scratch / "top/mine");
  const std::vector<Mount> share = {{"/", true, "/dev/vda", 1}, {scratch / "top/mount", false, "server:/x", 2}};
  EXPECT_EQ(removing({folderItem(scratch / "top", 5 * allocated)}, share),
            (Removal{allocated + 4 * allocated, 0, 0, true, false}));
  const std::vector<Mount> disk = {{"/", true, "/dev/vda", 1}, {scratch / "top/mount", true, "/dev/sdb", 2}};
  EXPECT_EQ(removing({folderItem(scratch / "top", 5 * allocated)}, disk), (Removal{2 * allocated, 0, 0, false, false}));
}

// Clone counts are not reported on Linux; a made attribute call stands for a system that does.
TEST(StorageSharing, ClonesFreeTheirBlocksWhenEveryCloneGoes) {
  Testing::ScratchFolder scratch;
  for (const char* name : {"a", "b", "c", "partial"}) ASSERT_TRUE(writeData(scratch / name, 10000));
  ASSERT_EQ(::link((scratch / "c").c_str(), (scratch / "c2").c_str()), 0);
  const std::int64_t allocated = allocatedBytes(scratch / "a");
  const auto facts = [&](std::optional<std::int64_t> count) {
    return SharingTests::answering([&, count](const std::string& path) -> std::optional<BlockSharing> {
      if (path.ends_with("/partial")) return BlockSharing{4096, 7, 0x1, {}};
      return BlockSharing{0, 42, 0x40, count};
    });
  };
  const Item a = fileItem(scratch / "a"), b = fileItem(scratch / "b"), c = fileItem(scratch / "c"),
             c2 = fileItem(scratch / "c2");
  struct Case {
    const char* what;
    std::vector<Item> items;
    std::optional<std::int64_t> count;
    Removal expected;
  };
  const std::vector<Case> cases = {
      {"three of three", {a, b, c, c2}, 3, {allocated, 0, 0, false, false}},
      {"two of three", {a, b}, 3, {0, 2, 0, false, false}},
      {"a clone by one of its two names", {a, b, c}, 3, {0, 3, 0, false, false}},
      {"count unknown", {a}, {}, {0, 1, 0, true, false}},
      {"count unknown, every clone", {a, b, c, c2}, {}, {0, 4, 0, true, false}},
      {"part shared", {fileItem(scratch / "partial"), a, b, c, c2}, 3, {4096 + allocated, 0, 1, false, false}},
  };
  for (const Case& k : cases)
    EXPECT_EQ(removing(k.items, {}, noLimit, facts(k.count)), k.expected) << k.what;
}

TEST(StorageSharing, RealClones) {
  Testing::ScratchFolder scratch;
  EXPECT_CHILD_PASSES(SharingTests::onReflinkXfs(scratch, [](const std::string& xfs) {
    const std::string a = xfs + "/a", b = xfs + "/b", c = xfs + "/c", plain = xfs + "/plain";
    if (!writeData(a, 1 << 20) || !Testing::reflinkCopy(a, b) || !Testing::reflinkCopy(a, c)) return 1;
    if (!writeData(plain, 1 << 20)) return 2;
    // Linux does not say how many files share the blocks, so no clone is known to free them,
    // and a removal of clones frees at least what it says.
    if (removing({fileItem(a), fileItem(b), fileItem(c)}) != Removal{0, 3, 0, true, false}) return 10;
    if (removing({fileItem(a), fileItem(b)}) != Removal{0, 2, 0, true, false}) return 11;
    // A hard-linked clone frees nothing even with every name of it removed: c still holds the blocks.
    if (::link(a.c_str(), (xfs + "/a2").c_str()) != 0) return 20;
    if (removing({fileItem(a), fileItem(xfs + "/a2")}) != Removal{0, 2, 0, true, false}) return 21;
    // A clone whose head was overwritten frees that head, and is held by the blocks it shares.
    if (!SharingTests::overwriteHead(c, 8192)) return 30;
    if (removing({fileItem(c), fileItem(plain)}) != Removal{8192 + allocatedBytes(plain), 0, 1, false, false}) return 31;
    return 0;
  }));
}

// A folder of files of many sizes, with hard links inside it and to outside it, against du.
TEST(StorageSharing, AFolderAgainstDu) {
  Testing::ScratchFolder scratch;
  for (int i = 0; i < 60; ++i) {
    const std::string path = scratch / ("tree/d" + std::to_string(i % 7) + "/f" + std::to_string(i));
    scratch.folder("tree/d" + std::to_string(i % 7));
    ScanTests::writeBytes(path, static_cast<std::size_t>(i) * i * 37);
  }
  ASSERT_EQ(::link((scratch / "tree/d1/f1").c_str(), (scratch / "tree/d2/again").c_str()), 0);
  ScanTests::writeBytes(scratch / "tree/d3/shared", 50000);
  ASSERT_EQ(::link((scratch / "tree/d3/shared").c_str(), (scratch / "outside").c_str()), 0);
  // du counts each inode once; the file linked from outside frees nothing and is left out.
  const std::string du = ScanTests::commandOutput("cd '" + scratch.path() +
                                                  "' && find tree -type f ! -name shared -print0 | du -c -B1 --files0-from=- | tail -1");
  const std::int64_t expected = std::stoll(du);
  EXPECT_EQ(removing({folderItem(scratch / "tree", 1)}), (Removal{expected, 1, 0, false, false}));
}

bool writeNoise(const std::string& path, std::size_t bytes) {
  std::mt19937_64 random(7);
  std::string data(bytes, '\0');
  for (char& byte : data) byte = static_cast<char>(random());
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  const bool written =
      fd >= 0 && ::write(fd, data.data(), bytes) == static_cast<ssize_t>(bytes) && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  return written;
}

// On each file system the tests mount: two groups of copies, one of text (which btrfs
// compresses many times over) and one of noise (which nothing compresses), each of a
// keeper, a copy, a clone where the file system makes them, and a copy with two names.
// Neither the groups' reclaim nor the removal estimate of every copy may promise more
// than removing them frees, as the file system counts it; both count at least the
// noise's own copies; and where they leave compressed blocks or clones out, the estimate
// says so.
int estimatesHold(const std::string& point, bool clones, bool compresses) {
  Testing::Watchdog watchdog(120);
  constexpr std::size_t size = 256 << 10;
  std::vector<std::string> paths, removed;
  for (const std::string kind : {"text", "noise"}) {
    const std::string base = point + "/" + kind;
    const auto write = [&](const std::string& path) {
      return kind == "text" ? SharingTests::writeData(path, size) : writeNoise(path, size);
    };
    if (!write(base + " a") || !write(base + " b") || !write(base + " d")) return 1;
    if (::link((base + " d").c_str(), (base + " e").c_str()) != 0) return 2;
    if (clones && !Testing::reflinkCopy(base + " a", base + " c")) return 3;
    paths.push_back(base + " a");
    for (const char* copy : {" b", " c", " d", " e"}) {
      if (!clones && std::string(copy) == " c") continue;
      paths.push_back(base + copy);
      removed.push_back(base + copy);
    }
  }
  const std::int64_t noiseCopies = 2 * SharingTests::allocatedBytes(point + "/noise b");

  const DuplicateReport report = DuplicateFinder(1, 4096, 2, "/").find(paths, {}, {}, {});
  if (report.groups.size() != 2) return 10;
  std::vector<Item> items;
  for (const std::string& path : removed) items.push_back(fileItem(path, static_cast<std::int64_t>(size)));
  const Removal estimate = removal(items, noLimit, 60, fixedClock(), Mount::current(), {});

  const std::int64_t before = SharingTests::usedBytes(point);
  for (const std::string& path : removed)
    if (::unlink(path.c_str()) != 0) return 20;
  const std::int64_t freed = before - SharingTests::usedBytes(point);
  const auto fails = [&](int status) {
    std::fprintf(stderr, "%s: reclaim %lld, estimate %lld, freed %lld\n", point.c_str(),
                 static_cast<long long>(report.totalReclaimableBytes), static_cast<long long>(estimate.bytes),
                 static_cast<long long>(freed));
    return status;
  };
  if (report.totalReclaimableBytes > freed || estimate.bytes > freed) return fails(30);
  if (report.totalReclaimableBytes < noiseCopies || estimate.bytes < noiseCopies) return fails(31);
  if (estimate.isEstimate != (compresses || clones)) return fails(32);
  return 0;
}

TEST(StorageSharing, NoEstimatePromisesMoreThanARemovalFreesOnTmpfs) {
  Testing::ScratchFolder scratch;
  const std::string point = scratch.folder("tmpfs");
  const int status = Testing::inChild([&] {
    if (!Testing::enterPrivateMountNamespace() || !Testing::mountTmpfs(point)) return SharingTests::refused;
    return estimatesHold(point, false, false);
  });
  EXPECT_CHILD_PASSES(status);
}

TEST(StorageSharing, NoEstimatePromisesMoreThanARemovalFreesOnXfs) {
  Testing::ScratchFolder scratch;
  EXPECT_CHILD_PASSES(SharingTests::onReflinkXfs(scratch, [](const std::string& xfs) {
    return estimatesHold(xfs, true, false);
  }));
}

TEST(StorageSharing, NoEstimatePromisesMoreThanARemovalFreesOnCompressedBtrfs) {
  Testing::ScratchFolder scratch;
  EXPECT_CHILD_PASSES(SharingTests::onCompressedBtrfs(scratch, [](const std::string& btrfs) {
    return estimatesHold(btrfs, true, true);
  }));
}

// Selections of clones and copies on a btrfs that compresses what it can, each on files
// of its own: a source, a copy of it and, where asked, a clone. Where how many files share
// a clone or what a file's blocks occupy on disk is not told, the figure is an estimate;
// it never promises more than removing the selection frees, as the file system counts it,
// and a figure that is not an estimate is what the removal frees.
TEST(StorageSharing, WhatIsNotToldOfClonesAndCompressedBlocksMakesAnEstimateOnBtrfs) {
  struct Case {
    const char* what;
    bool text;  // compressible; noise is not
    bool clone;
    std::vector<std::string> removed;
    bool isEstimate;
  };
  const std::vector<Case> cases = {
      {"a compressed clone and its source", true, true, {"a", "c"}, true},
      {"a compressed clone", true, true, {"c"}, true},
      {"an incompressible clone and its source", false, true, {"a", "c"}, true},
      {"a compressed copy", true, false, {"b"}, true},
      {"an incompressible copy", false, false, {"b"}, false},
  };
  constexpr std::size_t size = 256 << 10;
  Testing::ScratchFolder scratch;
  EXPECT_CHILD_PASSES(SharingTests::onCompressedBtrfs(scratch, [&](const std::string& btrfs) {
    Testing::Watchdog watchdog(120);
    int failures = 0;
    for (std::size_t k = 0; k < cases.size(); ++k) {
      const Case& c = cases[k];
      const std::string folder = btrfs + "/" + std::to_string(k) + "/";
      if (::mkdir(folder.c_str(), 0755) != 0) return 1;
      for (const char* name : {"a", "b"})
        if (!(c.text ? writeData(folder + name, size) : writeNoise(folder + name, size))) return 2;
      if (c.clone && !Testing::reflinkCopy(folder + "a", folder + "c")) return 3;
      std::vector<Item> items;
      for (const std::string& name : c.removed) items.push_back(fileItem(folder + name, static_cast<std::int64_t>(size)));
      const Removal got = removal(items, noLimit, 60, fixedClock(), Mount::current(), {});
      const std::int64_t before = SharingTests::usedBytes(btrfs);
      for (const std::string& name : c.removed)
        if (::unlink((folder + name).c_str()) != 0) return 4;
      const std::int64_t freed = before - SharingTests::usedBytes(btrfs);
      if (got.isEstimate != c.isEstimate || got.bytes > freed || (!got.isEstimate && got.bytes != freed)) {
        std::fprintf(stderr, "%s: %lld bytes, %s, where %lld were freed\n", c.what, static_cast<long long>(got.bytes),
                     got.isEstimate ? "an estimate" : "exact", static_cast<long long>(freed));
        ++failures;
      }
    }
    return failures == 0 ? 0 : 10;
  }));
}

}  // namespace
