#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <set>

#include "DuplicateTestSupport.h"
#include "ScanTestSupport.h"
#include "SharingTestSupport.h"
#include "diskscan/DuplicateFinder.h"
#include "platform/FileDescriptor.h"
#include "platform/PageCache.h"
#include "testsupport/Child.h"
#include "testsupport/Sanitizers.h"
#include "testsupport/TaskLimit.h"
#include "testsupport/Watchdog.h"

namespace {
using namespace DiskScanKit;
using Phase = DuplicateScanProgress::Phase;

constexpr std::int64_t sampleBytes = 4096;

using DuplicateTests::writeFile;

std::string sha256sum(const std::string& path) {
  return ScanTests::commandOutput("sha256sum '" + path + "'").substr(0, 64);
}

// Each group as its set of names (every name of every file).
std::set<std::set<std::string>> groupsOf(const DuplicateReport& report) {
  std::set<std::set<std::string>> groups;
  for (const DuplicateGroup& group : report.groups) {
    std::set<std::string> names;
    for (const DuplicateFile& file : group.files()) {
      names.insert(file.path);
      names.insert(file.otherNames.begin(), file.otherNames.end());
    }
    groups.insert(names);
  }
  return groups;
}

struct Recorder {
  std::vector<DuplicateScanProgress> reports;
  std::function<void(const DuplicateScanProgress&)> onReport;
  std::function<void(const DuplicateScanProgress&)> callback() {
    return [this](const DuplicateScanProgress& p) {
      reports.push_back(p);
      if (onReport) onReport(p);
    };
  }
  bool saw(Phase phase) const {
    return std::any_of(reports.begin(), reports.end(), [&](const auto& p) { return p.phase == phase; });
  }
};

TEST(DuplicateFinder, Settings) {
  const DuplicateFinder finder(0, -5, 0, "/Users/u1");
  EXPECT_EQ(finder.minimumBytes(), 1);
  EXPECT_EQ(finder.sampleBytes(), 1);
  EXPECT_EQ(finder.workerCount(), 1);
  EXPECT_GE(DuplicateFinder::defaultWorkerCount(), 1);
  constexpr std::int64_t largest = DuplicateFinder::largestSampleBytes;
  for (const std::int64_t asked : {largest, largest + 1, std::int64_t{1} << 36, std::int64_t{1} << 62,
                                   std::numeric_limits<std::int64_t>::max()})
    EXPECT_EQ(DuplicateFinder(1, asked, 1, "/").sampleBytes(), largest) << asked;
  EXPECT_EQ(DuplicateFinder(1, largest - 1, 1, "/").sampleBytes(), largest - 1);
  EXPECT_LE(DuplicateFinder::defaultWorkerCount(), 4);
}

// A sample larger than any buffer a worker can have still finds the copies, unread none.
TEST(DuplicateFinder, AHugeSampleSize) {
  Testing::ScratchFolder scratch;
  writeFile(scratch / "a", 3 * sampleBytes, 'a');
  writeFile(scratch / "b", 3 * sampleBytes, 'a');
  writeFile(scratch / "c", 3 * sampleBytes, 'a', 'm');
  for (const std::int64_t asked : {std::int64_t{1} << 36, std::numeric_limits<std::int64_t>::max()}) {
    const DuplicateReport report = DuplicateFinder(1, asked, 2, "/").find({scratch / "a", scratch / "b", scratch / "c"}, {}, {}, {});
    EXPECT_EQ(groupsOf(report), (std::set<std::set<std::string>>{{scratch / "a", scratch / "b"}})) << asked;
    EXPECT_EQ(report.unreadable, 0) << asked;
  }
}

TEST(DuplicateFinder, FindsTheFilesWithEqualContents) {
  Testing::Watchdog watchdog(120);
  Testing::ScratchFolder scratch;
  const std::int64_t large = 3 * sampleBytes;
  writeFile(scratch / "small1", 2 * sampleBytes, 'a');  // read whole in stage two
  writeFile(scratch / "small2", 2 * sampleBytes, 'a');
  writeFile(scratch / "large1", large, 'b');
  writeFile(scratch / "large2", large, 'b');
  writeFile(scratch / "middle", large, 'b', '#');  // same head and tail, other middle
  writeFile(scratch / "other", large, 'c');
  writeFile(scratch / "tiny1", 9, 'd');  // below the minimum
  writeFile(scratch / "tiny2", 9, 'd');
  ASSERT_EQ(::link((scratch / "large1").c_str(), (scratch / "large1 name").c_str()), 0);
  ASSERT_EQ(::symlink("small1", (scratch / "link").c_str()), 0);
  const std::vector<std::string> paths = {scratch / "small1", scratch / "small2", scratch / "large1",
                                          scratch / "large2", scratch / "middle", scratch / "other",
                                          scratch / "tiny1",  scratch / "tiny2",  scratch / "large1 name",
                                          scratch / "link",   scratch.path(),     scratch / "small1"};
  Recorder progress;
  const DuplicateReport report = DuplicateFinder(10, sampleBytes, 3, "/Users/u1").find(paths, scratch.path(), progress.callback(), {});
  EXPECT_EQ(groupsOf(report), (std::set<std::set<std::string>>{
                                  {scratch / "small1", scratch / "small2"},
                                  {scratch / "large1", scratch / "large1 name", scratch / "large2"}}));
  for (const DuplicateGroup& group : report.groups) EXPECT_EQ(group.id(), sha256sum(group.files()[0].path));
  // Largest reclaimable first: the large pair's copy frees 12 KiB, the small pair's 8 KiB.
  EXPECT_EQ(report.groups[0].logicalSize(), large);
  EXPECT_EQ(report.filesExamined, 6);
  EXPECT_EQ(report.unreadable, 0);
  EXPECT_FALSE(report.wasCancelled);
  EXPECT_EQ(report.totalReclaimableBytes, report.groups[0].reclaimableBytes() + report.groups[1].reclaimableBytes());

  ASSERT_FALSE(progress.reports.empty());
  EXPECT_EQ(progress.reports.front(), (DuplicateScanProgress{Phase::sizing, 0, 12, 0, 0}));
  const auto last = [&](Phase phase) {
    DuplicateScanProgress found;
    for (const auto& p : progress.reports)
      if (p.phase == phase) found = p;
    return found;
  };
  EXPECT_EQ(last(Phase::sizing).filesDone, 12) << "a repeated path is counted";
  EXPECT_EQ(last(Phase::sampling), (DuplicateScanProgress{Phase::sampling, 6, 6, 12 * sampleBytes, 12 * sampleBytes}));
  // Stage three reads the three large files that sampled alike, once each.
  EXPECT_EQ(last(Phase::hashing), (DuplicateScanProgress{Phase::hashing, 3, 3, 3 * large, 3 * large}));
}

// Where the system starts no thread at all (a real pids limit), a run and a recheck
// give what they give with threads: the workers' share, the look-ahead of a long list
// and the recheck's reading are done on the calling thread.
TEST(DuplicateFinder, WithNoThreadToBeHadTheCallerDoesTheWork) {
  if (Testing::underThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer starts no thread in a child forked from threads";
  Testing::TaskLimit limit;
  if (!limit.available()) GTEST_SKIP() << "no pids cgroup here to limit tasks in";
  Testing::ScratchFolder scratch;
  writeFile(scratch / "small1", sampleBytes, 'a');
  writeFile(scratch / "small2", sampleBytes, 'a');
  writeFile(scratch / "large1", 3 * sampleBytes, 'b');
  writeFile(scratch / "large2", 3 * sampleBytes, 'b');
  writeFile(scratch / "middle", 3 * sampleBytes, 'b', '#');
  std::vector<std::string> paths;
  while (paths.size() < 9000)  // more than one block of looking: the next is looked at ahead
    for (const char* name : {"small1", "small2", "large1", "large2", "middle"}) paths.push_back(scratch / name);
  const DuplicateFinder finder{1, sampleBytes, 4, "/Users/u1"};
  const DuplicateReport expected = finder.find(paths, {}, {}, {});
  ASSERT_EQ(expected.groups.size(), 2u);
  const timespec later[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (scratch / "large2").c_str(), later, 0), 0);  // to be reread
  const DuplicateFinder::Recheck rechecked = finder.recheck(expected, {});
  ASSERT_EQ(rechecked.reread, std::vector<std::string>{scratch / "large2"});

  const int status = Testing::inChild([&] {
    Testing::Watchdog watchdog(60);  // in the child: the parent forks with no thread of its own
    if (!limit.enter(0)) return 10;
    const DuplicateReport report = finder.find(paths, {}, {}, {});
    if (groupsOf(report) != groupsOf(expected) || report.unreadable != 0 || report.wasCancelled) return 1;
    const DuplicateFinder::Recheck again = finder.recheck(expected, {});
    if (groupsOf(again.report) != groupsOf(rechecked.report) || again.reread != rechecked.reread) return 2;
    return 0;
  });
  EXPECT_EQ(status, 0) << "253: an exception escaped; 134: the process was ended";
}

TEST(DuplicateFinder, NothingToCompare) {
  Testing::ScratchFolder scratch;
  writeFile(scratch / "one", 100, 'a');
  writeFile(scratch / "two", 200, 'a');
  Recorder progress;
  const DuplicateReport report =
      DuplicateFinder(1, sampleBytes, 2, "/").find({scratch / "one", scratch / "two", scratch / "gone"}, {}, progress.callback(), {});
  EXPECT_TRUE(report.groups.empty());
  EXPECT_EQ(report.filesExamined, 2);
  EXPECT_EQ(report.unreadable, 1) << "the missing path";
  EXPECT_FALSE(progress.saw(Phase::sampling));
  EXPECT_FALSE(progress.saw(Phase::hashing));
}

// Paths are measured as lstat measures them, whichever folder came before: a linked
// folder on the way is followed, a link as the last name is not, a missing folder or a
// file used as a folder makes the path unreadable.
TEST(DuplicateFinder, PathsAreMeasuredLikeLstat) {
  Testing::ScratchFolder scratch;
  ASSERT_EQ(::mkdir((scratch / "a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((scratch / "b").c_str(), 0755), 0);
  writeFile(scratch / "a/one", 100, 'a');
  writeFile(scratch / "b/two", 100, 'a');
  ASSERT_EQ(::symlink("a", (scratch / "via").c_str()), 0);
  ASSERT_EQ(::symlink("two", (scratch / "b/link").c_str()), 0);
  const std::vector<std::string> paths = {scratch / "via/one", scratch / "b/link", scratch / "gone/one",
                                          scratch / "b/two",   scratch / "a/one/x", scratch / "a/one"};
  const DuplicateReport report = DuplicateFinder(1, sampleBytes, 2, "/").find(paths, {}, {}, {});
  EXPECT_EQ(groupsOf(report), (std::set<std::set<std::string>>{{scratch / "via/one", scratch / "a/one", scratch / "b/two"}}));
  EXPECT_EQ(report.filesExamined, 2) << "one file under two names, and its copy";
  EXPECT_EQ(report.unreadable, 2) << "the missing folder and the file used as a folder";
}

// A long list is looked at by several workers, block after block, yet taken in as one
// thread walking it would: a repeated path once (but counted each time), a missing one
// unreadable once, the names of one file gathered, and a stop leaves the rest unlooked.
TEST(DuplicateFinder, ALongListIsMeasuredAsOneWalkWouldMeasureIt) {
  Testing::ScratchFolder scratch;
  const auto inodeOf = [](const std::string& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return static_cast<std::uint64_t>(info.st_ino);
  };
  ASSERT_EQ(::mkdir((scratch / "f").c_str(), 0755), 0);
  std::vector<std::string> paths;
  for (int i = 0; i < 40; ++i) writeFile(scratch / ("f/" + std::to_string(i)), 100 + i % 20, 'a');
  ASSERT_EQ(::link((scratch / "f/0").c_str(), (scratch / "also0").c_str()), 0);
  for (int round = 0; round < 600; ++round)  // 600 rounds of 40 files and 2 missing paths: 25,200 paths
    for (int i = 0; i < 42; ++i)
      paths.push_back(i < 40 ? scratch / ("f/" + std::to_string(i)) : scratch / ("gone" + std::to_string(round % 7) + "-" + std::to_string(i)));
  paths.push_back(scratch / "also0");

  Recorder progress;
  const DuplicateReport report = DuplicateFinder(1, sampleBytes, 4, "/").find(paths, {}, progress.callback(), {});
  EXPECT_EQ(report.filesExamined, 40);
  EXPECT_EQ(report.unreadable, 14) << "seven rounds of two distinct missing names";
  ASSERT_EQ(report.groups.size(), 20u);
  std::multiset<std::string> namesOfFirst;
  for (const DuplicateGroup& group : report.groups)
    for (const DuplicateFile& file : group.files())
      if (file.fileNumber == inodeOf(scratch / "f/0")) {
        namesOfFirst.insert(file.path);
        namesOfFirst.insert(file.otherNames.begin(), file.otherNames.end());
      }
  EXPECT_EQ(namesOfFirst, (std::multiset<std::string>{scratch / "f/0", scratch / "also0"}));
  const auto sizing = std::find_if(progress.reports.rbegin(), progress.reports.rend(),
                                   [](const auto& p) { return p.phase == Phase::sizing; });
  ASSERT_NE(sizing, progress.reports.rend());
  EXPECT_EQ(sizing->filesDone, static_cast<std::int64_t>(paths.size()));

  // Cancelled after 10,000 paths, in the second block: nothing after it counts.
  std::atomic<std::int64_t> asked = 0;
  const DuplicateReport stopped = DuplicateFinder(1, sampleBytes, 4, "/").find(paths, {}, {}, [&] { return ++asked > 10000; });
  EXPECT_TRUE(stopped.wasCancelled);
  EXPECT_EQ(stopped.filesExamined, 40);
  EXPECT_EQ(stopped.unreadable, 14);
  EXPECT_TRUE(stopped.groups.empty()) << "no stage starts after a stop";
}

// On Linux "café" composed and decomposed are two files of one folder: copies of each
// other, and only the copies beside the keeper count as removed.
TEST(DuplicateFinder, NamesInTwoUnicodeFormsAreTwoFiles) {
  Testing::ScratchFolder scratch;
  const std::string composed = scratch / "caf\u00e9.txt", decomposed = scratch / "cafe\u0301.txt",
                    third = scratch / "cafz.txt";
  for (const std::string& path : {composed, decomposed, third}) writeFile(path, 20480, 'c');
  struct stat info {};
  ASSERT_EQ(::lstat(composed.c_str(), &info), 0);
  const std::int64_t each = static_cast<std::int64_t>(info.st_blocks) * 512;
  const DuplicateFinder finder(1, sampleBytes, 2, "/");
  const DuplicateReport pair = finder.find({composed, decomposed}, {}, {}, {});
  ASSERT_EQ(pair.groups.size(), 1u);
  EXPECT_EQ(pair.groups[0].files().size(), 2u);
  EXPECT_EQ(pair.groups[0].reclaimableBytes(), each);
  const DuplicateReport trio = finder.find({decomposed, third, composed}, {}, {}, {});
  ASSERT_EQ(trio.groups.size(), 1u);
  EXPECT_EQ(trio.groups[0].reclaimableBytes(), 2 * each);
  EXPECT_EQ(trio.totalReclaimableBytes, 2 * each);
}

TEST(DuplicateFinder, AFileChangedBeforeItIsReadIsUnreadable) {
  Testing::Watchdog watchdog(120);
  Testing::ScratchFolder scratch;
  for (const char* name : {"a", "b", "c"}) writeFile(scratch / name, 100, 'a');
  Recorder progress;
  progress.onReport = [&](const DuplicateScanProgress& p) {
    if (p.phase == Phase::sampling && p.filesDone == 0) writeFile(scratch / "c", 101, 'a');
  };
  const DuplicateReport report =
      DuplicateFinder(1, sampleBytes, 1, "/").find({scratch / "a", scratch / "b", scratch / "c"}, {}, progress.callback(), {});
  EXPECT_EQ(groupsOf(report), (std::set<std::set<std::string>>{{scratch / "a", scratch / "b"}}));
  EXPECT_EQ(report.unreadable, 1);
}

TEST(DuplicateFinder, CancellingWhileReadingWholeFilesKeepsTheSettledGroups) {
  Testing::Watchdog watchdog(120);
  Testing::ScratchFolder scratch;
  writeFile(scratch / "small1", 100, 'a');
  writeFile(scratch / "small2", 100, 'a');
  writeFile(scratch / "large1", 3 * sampleBytes, 'b');
  writeFile(scratch / "large2", 3 * sampleBytes, 'b');
  std::atomic<bool> cancel = false;
  Recorder progress;
  progress.onReport = [&](const DuplicateScanProgress& p) {
    if (p.phase == Phase::hashing) cancel = true;
  };
  const DuplicateReport report = DuplicateFinder(1, sampleBytes, 2, "/").find(
      {scratch / "small1", scratch / "small2", scratch / "large1", scratch / "large2"}, {}, progress.callback(),
      [&] { return cancel.load(); });
  EXPECT_EQ(groupsOf(report), (std::set<std::set<std::string>>{{scratch / "small1", scratch / "small2"}}));
  EXPECT_TRUE(report.wasCancelled);
  EXPECT_FALSE(report.lostDisk);
  EXPECT_EQ(report.unreadable, 0);
}

// The full reads give back only the pages they brought into the cache: a file that was
// cached before the search (another program's) is still cached after it.
TEST(DuplicateFinder, FullReadsLeaveOthersCachedPages) {
  Testing::ScratchFolder scratch;
  constexpr std::int64_t size = 4 << 20;
  const std::string cached = scratch / "cached", fresh = scratch / "fresh";
  const auto pagesOf = [](const std::string& path) {
    const Platform::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return Platform::PageCache::cachedPages(fd.get(), size);
  };
  for (const std::string& path : {cached, fresh}) {
    writeFile(path, size, 'q');
    const Platform::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::fsync(fd.get()), 0);
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
  }
  ScanTests::commandOutput("cat '" + cached + "' >/dev/null");
  const std::int64_t pages = pagesOf(cached);
  ASSERT_EQ(pages, size / ::sysconf(_SC_PAGESIZE));
  ASSERT_EQ(pagesOf(fresh), 0);

  Recorder progress;
  const DuplicateReport report = DuplicateFinder(1, sampleBytes, 2, "/").find({cached, fresh}, {}, progress.callback(), {});
  ASSERT_EQ(groupsOf(report), (std::set<std::set<std::string>>{{cached, fresh}}));
  ASSERT_TRUE(progress.saw(Phase::hashing));
  EXPECT_EQ(pagesOf(cached), pages);
  EXPECT_LT(pagesOf(fresh), pages / 8) << "the pages the search read in stay cached";
}

// Clones are read each for itself: their extent maps prove nothing about their bytes.
TEST(DuplicateFinder, ClonesAreEachRead) {
  Testing::ScratchFolder scratch;
  EXPECT_CHILD_PASSES(SharingTests::onReflinkXfs(scratch, [](const std::string& xfs) {
    Testing::Watchdog watchdog(120);
    const std::string a = xfs + "/a", b = xfs + "/b", c = xfs + "/c";
    if (!SharingTests::writeData(a, 5 * sampleBytes) || !Testing::reflinkCopy(a, b) || !Testing::reflinkCopy(a, c)) return 1;
    Recorder progress;
    const DuplicateReport report = DuplicateFinder(1, sampleBytes, 4, "/").find({a, b, c}, {}, progress.callback(), {});
    if (report.groups.size() != 1 || report.groups[0].files().size() != 3) return 2;
    DuplicateScanProgress hashing;
    for (const auto& p : progress.reports)
      if (p.phase == Phase::hashing) hashing = p;
    if (hashing.filesTotal != 3 || hashing.bytesHashed != 15 * sampleBytes) return 3;
    // They are still known as one clone stream, but Linux does not report how many files
    // share the blocks: removing copies frees nothing known.
    for (const DuplicateFile& file : report.groups[0].files())
      if (!file.cloneStream || file.cloneStream != report.groups[0].files()[0].cloneStream) return 4;
    if (report.groups[0].reclaimableBytes() != 0) return 5;
    return 0;
  }));
}

TEST(DuplicateFinder, ARootWhoseDiskIsGone) {
  VolumeWatch::Probe probe = VolumeWatch::Probe::live();
  probe.file = [](const std::string&) { return std::optional<struct stat>(); };
  probe.mountedDevice = [](const std::string&) { return std::optional<std::int32_t>(); };
  DuplicateFinder finder(1, sampleBytes, 1, "/");
  finder.volumeProbe = probe;
  int calls = 0;
  const DuplicateReport report =
      finder.find({"/Volumes/Backup/Photos/a"}, "/Volumes/Backup/Photos", [&](const auto&) { ++calls; }, {});
  EXPECT_EQ(report.lostDisk, (LostDisk{"Backup", "/Volumes/Backup", true, std::nullopt, std::nullopt}));
  EXPECT_TRUE(report.wasCancelled);
  EXPECT_EQ(report.filesExamined, 0);
  EXPECT_EQ(calls, 0);
}

// The card is detached when sampling begins: its reads fail, and the run stops with it as
// the lost disk; those failures are not counted as unreadable files.
TEST(DuplicateFinder, ADiskLostDuringARun) {
  if (!Testing::canUseMountNamespaces()) GTEST_SKIP() << "mount namespaces are refused here";
  const Testing::ScratchFolder scratch;
  const std::string root = scratch.folder("root");
  const int status = Testing::inChild([&root] {
    Testing::Watchdog watchdog(120);
    if (!Testing::enterPrivateMountNamespace() || !SharingTests::privateVolumesFolder(root)) return 10;
    if (::mkdir("/Volumes/Card", 0755) != 0 || !Testing::mountTmpfs("/Volumes/Card")) return 11;
    for (const char* name : {"a", "b", "c"})
      if (!SharingTests::writeData(std::string("/Volumes/Card/") + name, 3 * sampleBytes)) return 12;
    Recorder progress;
    progress.onReport = [](const DuplicateScanProgress& p) {
      if (p.phase == Phase::sampling && p.filesDone == 0) ::umount2("/Volumes/Card", MNT_DETACH);
    };
    const DuplicateReport report = DuplicateFinder(1, sampleBytes, 2, "/").find(
        {"/Volumes/Card/a", "/Volumes/Card/b", "/Volumes/Card/c"}, "/Volumes/Card", progress.callback(), {});
    if (report.lostDisk != LostDisk{"Card", "/Volumes/Card", false, std::nullopt, std::nullopt}) return 20;
    if (!report.wasCancelled || !report.groups.empty() || report.unreadable != 0) return 21;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
