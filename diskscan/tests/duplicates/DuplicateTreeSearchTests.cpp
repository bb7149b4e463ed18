// A duplicate search of a scanned tree: the report that the finder gives for the tree's
// candidate paths, from files measured folder by folder below the tree's top, where no
// link swapped in for a folder since the scan is followed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>

#include "DuplicateTestSupport.h"
#include "ScanTestSupport.h"
#include "duplicates/CandidatePlaces.h"
#include "diskscan/DiskScanner.h"
#include "diskscan/DuplicateFinder.h"

namespace {
using namespace DiskScanKit;

constexpr std::int64_t sampleBytes = 4096;

using DuplicateTests::writeFile;

// Each group as its files, each file as its set of names, in the report's order.
std::vector<std::set<std::set<std::string>>> groupsOf(const DuplicateReport& report) {
  std::vector<std::set<std::set<std::string>>> groups;
  for (const DuplicateGroup& group : report.groups) {
    std::set<std::set<std::string>> files;
    for (const DuplicateFile& file : group.files()) {
      std::set<std::string> names{file.path};
      names.insert(file.otherNames.begin(), file.otherNames.end());
      files.insert(names);
    }
    groups.push_back(files);
  }
  return groups;
}

// Copies across folders, whole small files and sampled large ones (one differing only in
// its middle), a hard link, files below the minimum, a hidden copy, copies inside a
// managed folder and a package, and a file that changed after the scan.
class DuplicateTreeSearch : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* folder : {"a", "a/b", "a/b/c", "d", "d/node_modules", "d/Thing.app", "e"})
      ASSERT_EQ(::mkdir((scratch / folder).c_str(), 0755), 0);
    for (const char* path : {"a/small", "a/b/small", "a/b/c/small", "d/node_modules/small", "d/Thing.app/small",
                             "d/.small"})
      writeFile(scratch / path, 1000, 'a');
    for (const char* path : {"a/large", "d/large", "e/large"}) writeFile(scratch / path, 3 * sampleBytes, 'b');
    writeFile(scratch / "e/middle", 3 * sampleBytes, 'b', '#');
    writeFile(scratch / "a/b/tiny", 5, 'c');
    writeFile(scratch / "e/tiny", 5, 'c');
    writeFile(scratch / "e/grows", 1000, 'a');
    ASSERT_EQ(::link((scratch / "a/large").c_str(), (scratch / "a/b/large-link").c_str()), 0);
  }

  Testing::ScratchFolder scratch;
  const DuplicateFinder finder{10, sampleBytes, 3, "/Users/u1"};
};

TEST_F(DuplicateTreeSearch, FindsWhatTheListOfItsCandidatePathsFinds) {
  const ScanResult scan = DiskScanner().scan(scratch.path(), ScanTests::plainOptions(2));
  writeFile(scratch / "e/grows", 1001, 'a');
  for (const FileNode::Ptr& node : {scan.root, ScanTests::child(scan.root, "a"), ScanTests::child(scan.root, "e"),
                                    ScanTests::child(ScanTests::child(scan.root, "e"), "large")}) {
    SCOPED_TRACE(node->path());
    const DuplicateReport expected =
        finder.find(DuplicateFinder::candidatePaths(*node, finder.minimumBytes(), finder.home()), node->path(), {}, {});
    const DuplicateReport report = finder.find(*node, {}, {});
    EXPECT_EQ(groupsOf(report), groupsOf(expected));
    ASSERT_EQ(report.groups.size(), expected.groups.size());
    for (std::size_t g = 0; g < report.groups.size(); ++g) {
      EXPECT_EQ(report.groups[g].id(), expected.groups[g].id());
      EXPECT_EQ(report.groups[g].files(), expected.groups[g].files()) << "the same files, facts and order";
    }
    EXPECT_EQ(report.filesExamined, expected.filesExamined);
    EXPECT_EQ(report.unreadable, expected.unreadable);
    EXPECT_EQ(report.totalReclaimableBytes, expected.totalReclaimableBytes);
    EXPECT_FALSE(report.wasCancelled);
  }
  const DuplicateReport whole = finder.find(*scan.root, {}, {});
  EXPECT_EQ(whole.groups.size(), 2u) << "the small copies outside the managed folder and the package, the large ones";
  EXPECT_EQ(whole.filesExamined, 8) << "a/large counted once, whichever of its names the scan kept";
}

// A scan counts a file with two names once, by whichever name it met first; the other
// name's node carries no bytes. Both names take part all the same: the file is reported
// under the name the keeper rule puts first, whatever the order of the scan, and what
// removing the copies frees is the same in every run.
TEST_F(DuplicateTreeSearch, AFileWithTwoNamesIsReportedByItsKeeperNameWhicheverTheScanMetFirst) {
  std::optional<DuplicateReport> first;
  for (const std::int64_t workers : {1, 2, 4}) {
    SCOPED_TRACE(workers);
    const ScanResult scan = DiskScanner().scan(scratch.path(), ScanTests::plainOptions(workers));
    const std::vector<std::string> paths =
        DuplicateFinder::candidatePaths(*scan.root, finder.minimumBytes(), finder.home());
    EXPECT_EQ(std::count(paths.begin(), paths.end(), scratch / "a/large"), 1);
    EXPECT_EQ(std::count(paths.begin(), paths.end(), scratch / "a/b/large-link"), 1);
    const DuplicateReport report = finder.find(*scan.root, {}, {});
    ASSERT_EQ(report.groups.size(), 2u);
    const DuplicateGroup& large = report.groups[0].logicalSize() == 3 * sampleBytes ? report.groups[0] : report.groups[1];
    const auto linked = std::find_if(large.files().begin(), large.files().end(),
                                     [](const DuplicateFile& file) { return file.linkCount == 2; });
    ASSERT_NE(linked, large.files().end());
    EXPECT_EQ(linked->path, scratch / "a/b/large-link");
    EXPECT_EQ(linked->otherNames, std::vector<std::string>{scratch / "a/large"});
    if (!first) {
      first = report;
      continue;
    }
    EXPECT_EQ(report.totalReclaimableBytes, first->totalReclaimableBytes);
    for (std::size_t g = 0; g < report.groups.size(); ++g)
      EXPECT_EQ(report.groups[g].files(), first->groups[g].files());
  }
}

// A scan kept for a search hands it its status of each file, which measures the file in
// place of a look by name: the report is the one that looking at every file gives, the
// same whatever order the scan met the files in, and a file whose record is missing is
// looked at by name. A file changed since the scan is never grouped as the file the scan
// saw.
TEST_F(DuplicateTreeSearch, TakesTheScansStatusOfEachFile) {
  ASSERT_EQ(::symlink("small", (scratch / "a/link").c_str()), 0);
  for (const std::int64_t workers : {1, 2, 4}) {
    SCOPED_TRACE(workers);
    ScanOptions options = ScanTests::plainOptions(workers);
    options.keptForDuplicates = true;
    const ScanResult scan = DiskScanner().scan(scratch.path(), options);
    ASSERT_TRUE(scan.scannedFiles);
    const DuplicateReport expected = finder.find(*scan.root, {}, {});
    ScannedFiles some = *scan.scannedFiles;
    for (ScannedFiles::Batch& batch : some.batches) batch.folders.resize(batch.folders.size() / 2);
    for (ScannedFiles records : {*scan.scannedFiles, some}) {
      const DuplicateReport report = finder.find(*scan.root, std::move(records), {}, {});
      ASSERT_EQ(report.groups.size(), expected.groups.size());
      for (std::size_t g = 0; g < report.groups.size(); ++g)
        EXPECT_EQ(report.groups[g].files(), expected.groups[g].files()) << "the same files, facts and order";
      EXPECT_EQ(report.filesExamined, expected.filesExamined);
      EXPECT_EQ(report.unreadable, expected.unreadable);
    }
  }
  // Rewritten with the small copies' bytes, e/grows samples as they do and is read again
  // through the checks, which find it changed; with other bytes it matches nothing, and
  // what a sample reads is not checked.
  for (const auto& [bytes, unreadable] : {std::pair{'a', 1}, std::pair{'z', 0}}) {
    ScanOptions options = ScanTests::plainOptions(2);
    options.keptForDuplicates = true;
    ScanResult scan = DiskScanner().scan(scratch.path(), options);
    writeFile(scratch / "e/grows", 1000, bytes);
    const DuplicateReport report = finder.find(*scan.root, std::move(*scan.scannedFiles), {}, {});
    EXPECT_EQ(report.unreadable, unreadable) << bytes;
    ASSERT_FALSE(report.groups.empty());
    for (const auto& group : groupsOf(report)) EXPECT_FALSE(group.count({scratch / "e/grows"})) << bytes;
  }
}

// Small files are sampled a batch at a time, and a batch's reads of pages not cached wait
// for the disk on the kernel's own workers. The groups are found all the same.
TEST_F(DuplicateTreeSearch, FindsTheSameWhetherOrNotTheFilesAreCached) {
  const ScanResult scan = DiskScanner().scan(scratch.path(), ScanTests::plainOptions(2));
  const DuplicateReport cached = finder.find(*scan.root, {}, {});
  for (const char* path : {"a/small", "a/b/small", "d/.small", "e/grows", "e/tiny"}) {
    const int fd = ::open((scratch / path).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::fdatasync(fd), 0);
    ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    ::close(fd);
  }
  const DuplicateReport uncached = finder.find(*scan.root, {}, {});
  EXPECT_EQ(groupsOf(uncached), groupsOf(cached));
  EXPECT_EQ(uncached.unreadable, 0);
}

// A folder that is gone since the scan leaves its files unreadable; one replaced by a
// link to copies elsewhere is not followed: its files are unreadable too, also to a list
// of their paths taken from the same folder. A list with no folder to keep within is
// walked as paths are.
TEST_F(DuplicateTreeSearch, AFolderChangedSinceTheScanIsNotFollowed) {
  ASSERT_EQ(::mkdir((scratch / "elsewhere").c_str(), 0755), 0);
  const ScanResult scan = DiskScanner().scan(scratch.path(), ScanTests::plainOptions(2));
  ASSERT_EQ(std::rename((scratch / "a/b/c").c_str(), (scratch / "elsewhere/c").c_str()), 0);
  ASSERT_EQ(::symlink((scratch / "elsewhere/c").c_str(), (scratch / "a/b/c").c_str()), 0);
  ASSERT_EQ(std::rename((scratch / "d").c_str(), (scratch / "gone").c_str()), 0);

  const DuplicateReport report = finder.find(*scan.root, {}, {});
  EXPECT_EQ(report.unreadable, 2) << "a/b/c/small behind the link, d/large gone";
  const auto groups = groupsOf(report);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].size(), 2u) << "a/large (by both its names) and e/large";
  EXPECT_TRUE(groups[0].count({scratch / "e/large"}));
  EXPECT_EQ(groups[1], (std::set<std::set<std::string>>{{scratch / "a/small"}, {scratch / "a/b/small"}, {scratch / "e/grows"}}));

  const std::vector<std::string> paths =
      DuplicateFinder::candidatePaths(*scan.root, finder.minimumBytes(), finder.home());
  const DuplicateReport byPaths = finder.find(paths, scratch.path(), {}, {});
  EXPECT_EQ(groupsOf(byPaths), groups);
  EXPECT_EQ(byPaths.unreadable, 2);
  EXPECT_EQ(finder.find(paths, {}, {}, {}).unreadable, 1)
      << "only d/large: with no root, a path leads through the link";
}

// Texts of a run's places are kept in blocks of 1 MiB: a folder's names run on across a
// block's end, and a text longer than a block gets one of its own.
TEST(CandidatePlaces, NamesRunOnAcrossBlocks) {
  CandidatePlaces places("/top");
  places.addFolder("");
  std::vector<std::uint64_t> first;
  for (int folder = 0; folder < 3; ++folder) {
    if (folder > 0) places.addFolder("f" + std::to_string(folder));
    first.push_back(places.addName("name-0"));
    for (int n = 1; n < 100'000; ++n) places.addName("name-" + std::to_string(n));
  }
  places.addFolder(std::string(3 << 20, 'x'));
  const std::uint64_t last = places.addName("last");
  for (int folder = 0; folder < 3; ++folder) {
    const std::string prefix = folder == 0 ? "/top/" : "/top/f" + std::to_string(folder) + "/";
    std::uint64_t place = first[folder];
    for (int n = 0; n < 100'000; ++n, place = places.nextName(place))
      if (n % 997 == 0 || n == 99'999) {
        ASSERT_EQ(places.path(place), prefix + "name-" + std::to_string(n));
      }
  }
  EXPECT_EQ(places.path(last), "/top/" + std::string(3 << 20, 'x') + "/last");
}

}  // namespace
