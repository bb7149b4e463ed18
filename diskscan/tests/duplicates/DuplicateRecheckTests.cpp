#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "DuplicateTestSupport.h"
#include "SharingTestSupport.h"
#include "diskscan/DuplicateFinder.h"
#include "testsupport/Child.h"
#include "testsupport/Watchdog.h"

namespace {
using namespace DiskScanKit;
using Mount = StorageSharing::Mount;

void writeText(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

using DuplicateTests::pathsOf;

const DuplicateFinder finder{1, 4096, 2, "/Users/u1"};

TEST(DuplicateRecheck, FilesThatChangedSinceTheSearch) {
  Testing::Watchdog watchdog(120);
  Testing::ScratchFolder scratch;
  const std::string a = scratch / "a", b = scratch / "b", c = scratch / "c", d = scratch / "d";
  for (const std::string& path : {a, b, c, d}) writeText(path, "same contents");
  const DuplicateReport found = finder.find({a, b, c, d}, {}, {}, {});
  ASSERT_EQ(found.groups.size(), 1u);

  const DuplicateFinder::Recheck unchanged = finder.recheck(found, {});
  EXPECT_EQ(pathsOf(unchanged.report), pathsOf(found));
  EXPECT_TRUE(unchanged.reread.empty() && unchanged.unreached.empty());
  EXPECT_GE(unchanged.report.duration, found.duration);

  writeText(b, "SAME contents");  // edited in place, same size: reread and left out
  const timespec later[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, c.c_str(), later, 0), 0);  // touched: reread and kept
  writeText(d, "same contents, longer");  // resized: dropped unread
  const DuplicateFinder::Recheck changed = finder.recheck(found, {});
  EXPECT_EQ(pathsOf(changed.report), (std::vector<std::set<std::string>>{{a, c}}));
  EXPECT_EQ(std::set<std::string>(changed.reread.begin(), changed.reread.end()), (std::set<std::string>{b, c}));
  EXPECT_TRUE(changed.unreached.empty());
  EXPECT_EQ(changed.report.filesExamined, found.filesExamined);

  // A copy replaced by a hard link to the other is one file: the group goes.
  ASSERT_EQ(::unlink(c.c_str()), 0);
  ASSERT_EQ(::link(a.c_str(), c.c_str()), 0);
  EXPECT_TRUE(finder.recheck(found, {}).report.groups.empty());
  // A deleted copy on the system's own volume leaves a single file: the group goes.
  ASSERT_EQ(::unlink(a.c_str()), 0);
  ASSERT_EQ(::unlink(c.c_str()), 0);
  EXPECT_TRUE(finder.recheck(found, {}).report.groups.empty());
}

// Each file the recheck takes out of its group comes with its reason: the errno that
// kept it from being looked at or read, or 0 for one that no longer holds the group's
// contents. The recheck runs as another user, to whom one copy became unreadable. All of
// it runs in one child: ThreadSanitizer starts no thread in a child forked from threads.
TEST(DuplicateRecheck, SaysWhyItDropsEachFile) {
  Testing::ScratchFolder scratch;
  ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
  const std::string a = scratch / "a", b = scratch / "b", c = scratch / "c", d = scratch / "d", e = scratch / "e",
                    f = scratch / "f";
  // Times in the past: an edit moves them, whatever the clock's granularity.
  const timespec past[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  for (const std::string& path : {a, b, c, d, e, f}) {
    writeText(path, "same contents");
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
  }
  const int status = Testing::inChild([&] {
    Testing::Watchdog watchdog(120);
    const DuplicateReport found = finder.find({a, b, c, d, e, f}, {}, {}, {});
    if (found.groups.size() != 1) return 1;
    const timespec later[2] = {{0, UTIME_OMIT}, {1'100'000'000, 0}};
    if (::unlink(b.c_str()) != 0 || ::truncate(c.c_str(), 5) != 0) return 2;
    if (::utimensat(AT_FDCWD, e.c_str(), later, 0) != 0 || ::chmod(e.c_str(), 0) != 0) return 3;  // to read again
    const int fd = ::open(d.c_str(), O_WRONLY | O_CLOEXEC);
    const bool edited = fd >= 0 && ::pwrite(fd, "SAME", 4, 0) == 4;
    if (fd >= 0) ::close(fd);
    if (!edited) return 4;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      return 5;
    const DuplicateFinder::Recheck result = finder.recheck(found, {});
    if (pathsOf(result.report) != std::vector<std::set<std::string>>{{a, f}}) return 10;
    const std::vector<DuplicateFinder::Dropped> dropped = {{b, ENOENT}, {c, 0}, {d, 0}, {e, EACCES}};
    return result.dropped == dropped ? 0 : 11;
  });
  EXPECT_EQ(status, 0);
}

// A folder of the search swapped for a link to a folder outside it, its file moved
// along: the name through the link still leads to the very file that was compared, but
// outside the searched folder. Neither the recheck nor a new search of the same paths
// takes it; the copies still inside stay, one of them the keeper.
TEST(DuplicateRecheck, NoNameLeadsOutsideTheSearchedFolder) {
  Testing::ScratchFolder scratch;
  const std::string root = scratch.folder("root"), outside = scratch.folder("outside");
  ASSERT_EQ(::mkdir((root + "/inner").c_str(), 0755), 0);
  const std::string a = root + "/inner/a.jpg", b = root + "/b copy.jpg", c = root + "/c copy.jpg";
  for (const std::string& path : {a, b, c}) writeText(path, "same contents");
  const DuplicateReport found = finder.find({a, b, c}, root, {}, {});
  ASSERT_EQ(pathsOf(found), (std::vector<std::set<std::string>>{{a, b, c}}));
  ASSERT_EQ(found.groups[0].suggestedKeeper().path, a) << "the one name without a copy marker";

  ASSERT_EQ(std::rename((root + "/inner").c_str(), (outside + "/inner").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/inner").c_str(), (root + "/inner").c_str()), 0);
  const DuplicateFinder::Recheck result = finder.recheck(found, {});
  EXPECT_EQ(pathsOf(result.report), (std::vector<std::set<std::string>>{{b, c}}));
  ASSERT_EQ(result.report.groups.size(), 1u);
  EXPECT_EQ(result.report.groups[0].suggestedKeeper().path, b);
  EXPECT_EQ(result.dropped, (std::vector<DuplicateFinder::Dropped>{{a, ELOOP}}));
  EXPECT_TRUE(result.unreached.empty());
  EXPECT_EQ(result.report.root, root) << "for the next recheck";

  const DuplicateReport again = finder.find({a, b, c}, root, {}, {});
  EXPECT_EQ(pathsOf(again), (std::vector<std::set<std::string>>{{b, c}}));
  EXPECT_EQ(again.unreadable, 1);
}

// The same swap while the recheck reads another file of the group again: the names
// looked at before it lead outside by the time the reading ends. What the recheck keeps
// is looked up again from the root once it has read: both copies in the swapped folder
// go, and the group with them.
TEST(DuplicateRecheck, NoNameLeadsOutsideAfterAFolderIsSwappedDuringTheReading) {
  Testing::ScratchFolder scratch;
  const std::string root = scratch.folder("root"), outside = scratch.folder("outside");
  ASSERT_EQ(::mkdir((root + "/inner").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((outside + "/inner").c_str(), 0755), 0);
  const std::string a = root + "/inner/a", b = root + "/inner/b", c = root + "/c";
  for (const std::string& path : {a, b, c}) writeText(path, "same contents");
  writeText(outside + "/inner/a", "other bytes!!");  // what the names lead to once swapped
  writeText(outside + "/inner/b", "other bytes!!");
  const DuplicateReport found = finder.find({a, b, c}, root, {}, {});
  ASSERT_EQ(pathsOf(found), (std::vector<std::set<std::string>>{{a, b, c}}));
  const timespec later[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, c.c_str(), later, 0), 0);  // c alone is read again

  // The recheck asks once for each file it looks at, then as it reads.
  int calls = 0;
  bool swapped = false;
  const DuplicateFinder::Recheck result = finder.recheck(found, [&] {
    if (++calls == 4)
      swapped = std::rename((root + "/inner").c_str(), (scratch / "away").c_str()) == 0 &&
                ::symlink((outside + "/inner").c_str(), (root + "/inner").c_str()) == 0;
    return false;
  });
  ASSERT_TRUE(swapped);
  EXPECT_EQ(result.reread, std::vector<std::string>{c});
  EXPECT_TRUE(result.report.groups.empty());
  EXPECT_EQ(result.dropped, (std::vector<DuplicateFinder::Dropped>{{a, ELOOP}, {b, ELOOP}}));
}

// A name below the root that climbs out of it with "..": a search of the root does not
// read it, and a recheck below the root drops it (the report here is of a search
// without a root, which walks every path as a path).
TEST(DuplicateRecheck, NoNameClimbsAboveTheRoot) {
  Testing::ScratchFolder scratch;
  const std::string root = scratch.folder("root"), outside = scratch.folder("outside");
  const std::string a = root + "/a", b = root + "/b", out = root + "/../outside/c";
  for (const std::string& path : {a, b, out}) writeText(path, "same contents");
  const DuplicateReport searched = finder.find({a, b, out}, root, {}, {});
  EXPECT_EQ(pathsOf(searched), (std::vector<std::set<std::string>>{{a, b}}));
  EXPECT_EQ(searched.unreadable, 1);

  DuplicateReport found = finder.find({a, b, out}, {}, {}, {});
  ASSERT_EQ(pathsOf(found), (std::vector<std::set<std::string>>{{a, b, out}}));
  found.root = root;
  const DuplicateFinder::Recheck result = finder.recheck(found, {});
  EXPECT_EQ(pathsOf(result.report), (std::vector<std::set<std::string>>{{a, b}}));
  EXPECT_EQ(result.dropped, (std::vector<DuplicateFinder::Dropped>{{out, EXDEV}}));
}

// Mounted since the search: a folder holding other names of the very files compared
// (hard links) over a searched folder, and a copy with other bytes' place taken by a
// file of equal bytes bound over it. Every name still leads to a file that holds the
// group's contents, through a mount the search did not cross: all are dropped. In a
// child, in a private mount namespace.
TEST(DuplicateRecheck, NoNameLeadsThroughAMountPlacedSinceTheSearch) {
  Testing::ScratchFolder scratch;
  const std::string root = scratch.folder("root"), outside = scratch.folder("outside");
  ASSERT_EQ(::mkdir((root + "/inner").c_str(), 0755), 0);
  const std::string a = root + "/inner/a", b = root + "/b", c = root + "/c", d = root + "/d";
  for (const std::string& path : {a, b, c, d}) writeText(path, "same contents");
  ASSERT_EQ(::link(a.c_str(), (outside + "/a").c_str()), 0);
  writeText(outside + "/equal", "same contents");
  const int status = Testing::inChild([&] {
    Testing::Watchdog watchdog(120);  // here: ThreadSanitizer starts no thread in a child forked from threads
    if (!Testing::enterPrivateMountNamespace()) return 10;
    const DuplicateReport found = finder.find({a, b, c, d}, root, {}, {});
    if (pathsOf(found) != std::vector<std::set<std::string>>{{a, b, c, d}}) return 1;
    if (::mount(outside.c_str(), (root + "/inner").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount((outside + "/equal").c_str(), b.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return 10;
    const DuplicateFinder::Recheck result = finder.recheck(found, {});
    if (pathsOf(result.report) != std::vector<std::set<std::string>>{{c, d}}) return 2;
    return result.dropped == std::vector<DuplicateFinder::Dropped>{{b, EXDEV}, {a, EXDEV}} ? 0 : 3;  // report order
  });
  if (status == 10) GTEST_SKIP() << "mount namespaces are refused here";
  EXPECT_EQ(status, 0);
}

// The mounts below the root as the search began are crossed, each at its own point and
// while that very mount is there: copies on a card mounted in the searched folder, and a
// file bound over a name there, survive a recheck that looks every name up again. What is
// mounted since is not crossed, though every name still leads to the very file compared:
// a folder of the card bound over itself, then the card bound over itself (a new mount
// at the search's point). In a child, in a private mount namespace.
TEST(DuplicateRecheck, CrossesTheMountsTheSearchMetAndNoOther) {
  Testing::ScratchFolder scratch;
  const std::string root = scratch.folder("root"), outside = scratch.folder("outside");
  const std::string a = root + "/a", bound = root + "/bound", card = root + "/card";
  const std::string b = card + "/b", c = card + "/sub/c", d = card + "/d";
  ASSERT_EQ(::mkdir(card.c_str(), 0755), 0);
  writeText(a, "same contents");
  writeText(bound, "");
  writeText(outside + "/e", "same contents");
  const int status = Testing::inChild([&] {
    Testing::Watchdog watchdog(120);
    if (!Testing::enterPrivateMountNamespace() || !Testing::mountTmpfs(card) ||
        ::mount((outside + "/e").c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mkdir((card + "/sub").c_str(), 0755) != 0)
      return 10;
    for (const std::string& path : {b, c, d}) writeText(path, "same contents");
    const std::vector<std::set<std::string>> all{{a, b, bound, c, d}};
    const DuplicateReport found = finder.find({a, b, bound, c, d}, root, {}, {});
    if (pathsOf(found) != all) return 1;
    const timespec later[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
    if (::utimensat(AT_FDCWD, a.c_str(), later, 0) != 0) return 10;  // read again: every name looked up again

    const DuplicateFinder::Recheck same = finder.recheck(found, {});
    if (same.reread.size() != 4 || pathsOf(same.report) != all || !same.dropped.empty()) return 2;  // the card's: tmpfs
    if (::mount((card + "/sub").c_str(), (card + "/sub").c_str(), nullptr, MS_BIND, nullptr) != 0) return 10;
    const DuplicateFinder::Recheck sub = finder.recheck(same.report, {});
    if (pathsOf(sub.report) != std::vector<std::set<std::string>>{{a, b, bound, d}}) return 3;
    if (sub.dropped != std::vector<DuplicateFinder::Dropped>{{c, EXDEV}}) return 4;
    if (::mount(card.c_str(), card.c_str(), nullptr, MS_BIND, nullptr) != 0) return 10;
    const DuplicateFinder::Recheck whole = finder.recheck(sub.report, {});
    if (pathsOf(whole.report) != std::vector<std::set<std::string>>{{a, bound}}) return 5;
    return whole.dropped == std::vector<DuplicateFinder::Dropped>{{b, EXDEV}, {d, EXDEV}} ? 0 : 6;
  });
  if (status == 10) GTEST_SKIP() << "mount namespaces are refused here";
  EXPECT_EQ(status, 0);
}

TEST(DuplicateRecheck, CancellingKeepsTheOldReport) {
  Testing::ScratchFolder scratch;
  writeText(scratch / "a", "x");
  writeText(scratch / "b", "x");
  DuplicateReport found = finder.find({scratch / "a", scratch / "b"}, {}, {}, {});
  found.lostDisk = LostDisk{"Card", "/Volumes/Card", false, std::nullopt, std::nullopt};
  const DuplicateFinder::Recheck result = finder.recheck(found, [] { return true; });
  EXPECT_EQ(pathsOf(result.report), pathsOf(found));
  EXPECT_TRUE(result.report.wasCancelled);
  EXPECT_FALSE(result.report.lostDisk);
  EXPECT_EQ(result.report.duration, found.duration);
}

TEST(DuplicateRecheck, WhetherAFailureIsTheVolumes) {
  const std::vector<Mount> before = {{"/", true, "/dev/vda", 1}, {"/Volumes/Backup", true, "/dev/sdb1", 7}};
  const std::vector<Mount> remounted = {{"/", true, "/dev/vda", 1}, {"/Volumes/Backup", true, "/dev/sdb1", 8}};
  const std::vector<Mount> gone = {{"/", true, "/dev/vda", 1}};
  struct Case {
    const char* path;
    int error;
    const std::vector<Mount>& after;
    bool cannot;
  };
  const std::vector<Case> cases = {
      {"/Volumes/Backup/x/a", EIO, before, true},
      {"/Volumes/Backup/x/a", EACCES, gone, false},
      {"/Users/u1/missing", ENOENT, gone, false},
      {"/Volumes/Backup", ENOENT, gone, false},
      {"/Volumes/Backup/x/a", ENOENT, before, false},
      {"/Volumes/Backup/x/a", ENOENT, remounted, true},
      {"/Volumes/Backup/x/a", ENOTDIR, gone, true},
      {"/", ENOENT, gone, true},  // there now
  };
  for (const Case& c : cases)
    EXPECT_EQ(DuplicateFinder::cannotLook(c.path, c.error, before, c.after), c.cannot) << c.path << " " << c.error;
}

// The card's copy would be the keeper by the rule (filed in a folder on a volume), but
// it cannot be reached: the copy that is there is suggested instead.
TEST(DuplicateRecheck, AnUnreachedCopyIsNeverTheSuggestedKeeper) {
  if (!Testing::canUseMountNamespaces()) GTEST_SKIP() << "mount namespaces are refused here";
  Testing::ScratchFolder scratch;
  const std::string here = scratch / "loose.jpg";
  const std::string root = scratch.folder("root");
  const int status = Testing::inChild([&] {
    Testing::Watchdog watchdog(120);
    if (!Testing::enterPrivateMountNamespace() || !SharingTests::privateVolumesFolder(root)) return 10;
    if (::mkdir("/Volumes/Card", 0755) != 0 || !Testing::mountTmpfs("/Volumes/Card")) return 11;
    if (::mkdir("/Volumes/Card/Trip", 0755) != 0) return 12;
    const std::string there = "/Volumes/Card/Trip/a.jpg";
    if (!SharingTests::writeData(there, 5000) || !SharingTests::writeData(here, 5000)) return 13;
    const DuplicateReport found = finder.find({here, there}, {}, {}, {});
    if (found.groups.size() != 1 || found.groups[0].suggestedKeeper().path != there) return 20;
    if (::umount2("/Volumes/Card", MNT_DETACH) != 0) return 21;
    const DuplicateFinder::Recheck result = finder.recheck(found, {});
    if (result.unreached != std::vector<std::string>{there}) return 22;
    if (result.report.groups.size() != 1 || result.report.groups[0].files().size() != 2) return 23;
    if (result.report.groups[0].suggestedKeeper().path != here) return 24;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
