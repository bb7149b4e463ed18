/*
 * Builds small trees with known contents, scans them, and holds the result's counters against the
 * node tree and against figures obtained without the scanner. A scan takes a root and
 * `ScanOptions`, which a shared helper fills in and a test then adjusts; it returns totals and a
 * root node, or throws a `DiskScanError` with a kind and a path. Sizes are allocated sizes, so
 * with 4096-byte blocks a file of 5000 bytes counts as 8192. A lowered descriptor limit and cloud
 * marks outlive a scan, so the tests that set them put them back.
 */
#include "diskscan/DiskScanner.h"

#include <pthread.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "ScanTestSupport.h"
#include "platform/Dataless.h"
#include "testsupport/Child.h"
#include "testsupport/Scratch.h"
#include "testsupport/Watchdog.h"

namespace {

using namespace ScanTests;
using DiskScanKit::DiskScanError;
using DiskScanKit::DiskScanner;
using DiskScanKit::ScanResult;
namespace fs = std::filesystem;

// As a threshold this is more than a file here can reach, so no file gets a node of its own.
constexpr std::int64_t everything = std::numeric_limits<std::int64_t>::max();
// The bytes 0xff and 0xfe never occur in UTF-8. A hex escape takes in as many hex digits as
// follow, so the dash is what ends the second one; a letter from a to f in its place would change
// the byte.
const std::string oddName("bad\xff\xfe-name");

// A tree with files of many sizes, a folder that takes several bulk reads, names of one
// file in one folder and in two folders, a link, an empty folder and a name that is not UTF-8.
void buildMixedTree(const Testing::ScratchFolder& scratch) {
  // 4095, 4096 and 4097 sit around the block size: the first two take one block and the third
  // takes two. The empty file has no blocks but still counts as a file.
  const std::size_t sizes[] = {0, 1, 100, 4095, 4096, 4097, 9000, 20000, 70000, 300000};
  int n = 0;
  for (const char* folder : {"a", "a/b", "a/b/c", "a/b/c/d", "e", "e/f", "empty"}) {
    scratch.folder(folder);
    if (std::string(folder) == "empty") continue;
    for (std::size_t size : sizes) writeBytes(scratch / (std::string(folder) + "/f" + std::to_string(n++)), size);
  }
  scratch.folder("big");
  for (int i = 0; i < 300; ++i) writeBytes(scratch / ("big/a-rather-long-file-name-" + std::to_string(i)), i * 97);
  // `orig` gets four names, `tiny` two and `shared` two, one in each of two folders. That makes 3
  // + 1 + 1 = 5 repeated names over three inodes, the figures the option table expects; a link
  // added here changes them.
  scratch.folder("links/same");
  writeBytes(scratch / "links/same/orig", 10000);
  writeBytes(scratch / "links/same/tiny", 100);
  for (const char* name : {"l1", "l2", "l3"}) ::link((scratch / "links/same/orig").c_str(), (scratch / ("links/same/" + std::string(name))).c_str());
  ::link((scratch / "links/same/tiny").c_str(), (scratch / "links/same/tiny2").c_str());
  scratch.folder("links/x");
  scratch.folder("links/y");
  writeBytes(scratch / "links/x/shared", 9000);
  ::link((scratch / "links/x/shared").c_str(), (scratch / "links/y/shared-too").c_str());
  ::symlink("a", (scratch / "sym").c_str());
  scratch.folder(oddName);
  writeBytes(scratch / (oddName + "/inside"), 5000);
}

struct Names {
  std::int64_t all = 0;            // non-folder names
  std::int64_t distinctAtLeast = 0;  // distinct inodes of at least `threshold` bytes
  std::int64_t repeats = 0;        // names beyond the first of each inode
};

// Recounts the tree with the standard library, so that the scanner is not checked against itself.
// The walk does not enter linked folders, and `lstat` describes a link and not its target, so
// `sym` counts as one name.
Names countNames(const std::string& root, std::int64_t threshold) {
  Names names;
  std::set<std::pair<dev_t, ino_t>> seen;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat status;
    ::lstat(it->path().c_str(), &status);
    if (S_ISDIR(status.st_mode)) continue;
    ++names.all;
    // The device belongs to the key because inode numbers are unique only within one file system.
    // A repeat is not held against the threshold, as its bytes belong to the first name.
    if (!seen.insert({status.st_dev, status.st_ino}).second) {
      ++names.repeats;
      continue;
    }
    // `st_blocks` is in units of 512 bytes whatever the file system's block size. An empty file
    // comes to 0 here and misses a threshold of 4096.
    if (status.st_blocks * 512 >= threshold) ++names.distinctAtLeast;
  }
  return names;
}

TEST(DiskScanner, TotalsAgreeAcrossOptionsAndWithAnOutsideCount) {
  Testing::Watchdog watchdog(120, "option table");
  Testing::ScratchFolder scratch;
  buildMixedTree(scratch);
  const std::int64_t bytes = outsideBytes(scratch.path());
  const std::int64_t files = outsideFiles(scratch.path());
  // `find` lists the starting folder too, which matches the scanner counting its root among the
  // directories.
  const std::int64_t folders = std::stoll(commandOutput("find '" + scratch.path() + "' -type d | wc -l"));

  std::optional<TreeFacts> first;
  for (std::int64_t workers : {1, 8}) {
    // Totals must not depend on the threshold, only the number of file nodes may: below zero no
    // file gets a node, at 0 each name does, and at 4096 only distinct inodes that large do.
    for (std::int64_t threshold : {std::int64_t{-1}, std::int64_t{0}, std::int64_t{4096}, everything}) {
      for (bool names : {true, false}) {
        SCOPED_TRACE("workers " + std::to_string(workers) + ", threshold " + std::to_string(threshold) +
                     (names ? ", names kept" : ", names dropped"));
        ScanOptions options = plainOptions(workers, threshold, names);
        options.bufferSize = 2048;  // several bulk reads for the larger folders
        const ScanResult result = DiskScanner().scan(scratch.path(), options);
        EXPECT_EQ(result.bytes, bytes);
        EXPECT_EQ(result.root->totalBytes(), bytes);
        EXPECT_EQ(result.files, files);
        EXPECT_EQ(result.directories, folders);
        EXPECT_EQ(result.hardLinksSkipped, 5);
        // On 4096-byte blocks the three extra names of `orig` (10000 bytes) save 12288 each, the
        // one of `tiny` (100 bytes) 4096 and the one of `shared` (9000 bytes) 12288: 53248 in all.
        EXPECT_EQ(result.hardLinkBytesSkipped, 3 * 12288 + 4096 + 12288);
        EXPECT_EQ(result.unreadableDirectories + result.unreadableEntries + result.cloudOnlyDirectories, 0);
        EXPECT_TRUE(result.stalledPaths.empty());
        EXPECT_EQ(result.links->count(), 3);

        TreeFacts tree = facts(result.root);
        EXPECT_TRUE(tree.consistent);
        EXPECT_EQ(tree.folders, folders);
        EXPECT_EQ(tree.contentsUnknown, 0);
        const Names expected = countNames(scratch.path(), threshold);
        // Repeated names have nodes only at threshold 0, hence `all` there and `distinctAtLeast`
        // above it.
        const std::int64_t fileNodes = threshold < 0 ? 0 : threshold == 0 ? expected.all : expected.distinctAtLeast;
        EXPECT_EQ(tree.fileNodes, fileNodes);
        EXPECT_EQ(tree.namelessFileNodes, names ? 0 : fileNodes);
        // Which of two folders holds a shared file depends on the order workers settle them.
        tree.folderTotals.erase(scratch / "links/x");
        tree.folderTotals.erase(scratch / "links/y");
        // The first combination sets the totals that the other fifteen must match. `links` itself
        // stays in the comparison, because its sum is the same whichever subfolder holds the
        // shared file.
        if (!first) first = tree;
        EXPECT_EQ(tree.folderTotals, first->folderTotals);
      }
    }
  }
}

TEST(DiskScanner, FoldsSmallFilesAndKeepsLargeOnes) {
  Testing::Watchdog watchdog(60);
  Testing::ScratchFolder scratch;
  writeBytes(scratch / "small1", 4000);
  writeBytes(scratch / "small2", 4000);
  writeBytes(scratch / "large", 8 << 20);
  struct stat large;
  ::stat((scratch / "large").c_str(), &large);

  // The threshold is 1 MiB: the two small files, one 4096-byte block each, fold into the root's
  // aggregate of 8192 bytes, and the 8 MiB file keeps its node. Folded files still count in
  // `files` and `bytes`.
  const ScanResult result = DiskScanner().scan(scratch.path(), plainOptions(2, 1 << 20));
  ASSERT_EQ(result.root->children().size(), 1u);
  EXPECT_EQ(result.root->children()[0]->name(), "large");
  EXPECT_EQ(result.root->children()[0]->totalBytes(), large.st_blocks * 512);
  EXPECT_EQ(result.root->aggregatedFileCount(), 2);
  EXPECT_EQ(result.root->aggregatedFileBytes(), 8192);
  EXPECT_EQ(result.files, 3);
  EXPECT_EQ(result.bytes, 8192 + large.st_blocks * 512);
}

// ext4 allows 65,000 names per file, so the folder lives on a tmpfs in a private mount namespace.
TEST(DiskScanner, ManyNamesOfOneFileInOneFolder) {
  if (!Testing::canUseMountNamespaces()) GTEST_SKIP() << "mount namespaces are refused here";
  Testing::ScratchFolder scratch;
  // Results leave the child as its exit status: 10 to 12 mean that the setup failed, 20 to 23 that
  // a scan gave a wrong figure. A gtest failure recorded in the child would not reach the parent.
  const int status = Testing::inChild([&] {
    // In the child: a thread started before the fork would not survive it.
    Testing::Watchdog watchdog(240, "100,000 hard links");
    // Has to come before the mount, so that the tmpfs stays out of the parent's namespace and goes
    // away with the child.
    if (!Testing::enterPrivateMountNamespace()) return 10;
    if (::mount("tmpfs", scratch.path().c_str(), "tmpfs", 0, "size=64m") != 0) return 11;
    writeBytes(scratch / "target", 5000);
    struct stat target;
    ::stat((scratch / "target").c_str(), &target);
    const std::int64_t size = target.st_blocks * 512;
    constexpr int names = 100000;
    // Starts at 1 because `target` is the first name; 99,999 links bring the total to exactly
    // `names`.
    for (int i = 1; i < names; ++i)
      if (::link((scratch / "target").c_str(), (scratch / ("n" + std::to_string(i))).c_str()) != 0) return 12;
    // The file's 5000 bytes pass a threshold of 1, so its first name keeps a node and the repeats
    // are folded. Threshold 0 folds nothing.
    for (std::int64_t threshold : {std::int64_t{1}, std::int64_t{0}}) {
      const ScanResult result = DiskScanner().scan(scratch.path(), plainOptions(2, threshold));
      if (result.bytes != size || result.files != names) return 20;
      if (result.hardLinksSkipped != names - 1 || result.hardLinkBytesSkipped != size * (names - 1)) return 21;
      if (threshold == 1) {
        // Repeated names leave the tree and are counted among the small files, without bytes.
        if (result.root->children().size() != 1 || result.root->aggregatedFileCount() != names - 1 ||
            result.root->aggregatedFileBytes() != 0)
          return 22;
      } else {
        // Every name keeps a node; all but the first show 0 bytes.
        if (result.root->children().size() != static_cast<std::size_t>(names) ||
            facts(result.root).zeroByteFileNodes != names - 1)
          return 23;
      }
    }
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(DiskScanner, SkippedNamesAndPathsApplyToFoldersOnly) {
  Testing::Watchdog watchdog(60);
  Testing::ScratchFolder scratch;
  writeBytes(scratch / ".fseventsd", 4096);  // a file of a skipped name is counted
  scratch.write("sub/.fseventsd/inside", "x");
  scratch.write("sub/private/inside", "x");
  scratch.write("sub/kept/inside", "x");
  ScanOptions options = plainOptions();
  options.skippedNames = ScanOptions::defaultSkippedNames();
  options.skippedPaths = {scratch / "sub/private"};
  const ScanResult result = DiskScanner().scan(scratch.path(), options);
  // The two files are `.fseventsd` in the root and `sub/kept/inside`; the three folders are the
  // root, `sub` and `kept`. Skipped folders are not counted, nor is anything in them.
  EXPECT_EQ(result.files, 2);
  EXPECT_EQ(result.directories, 3);
  const auto sub = child(result.root, "sub");
  ASSERT_TRUE(sub);
  ASSERT_EQ(sub->children().size(), 1u);
  EXPECT_EQ(sub->children()[0]->name(), "kept");
}

TEST(DiskScanner, NamesThatAreNotUtf8AreReadLikeAnyOther) {
  Testing::Watchdog watchdog(60);
  Testing::ScratchFolder scratch;
  scratch.folder(oddName + "/deeper");
  writeBytes(scratch / (oddName + "/deeper/file"), 5000);
  const ScanResult result = DiskScanner().scan(scratch.path(), plainOptions(2, 0));
  EXPECT_EQ(result.unreadableDirectories, 0);
  EXPECT_EQ(result.files, 1);
  const auto odd = child(result.root, oddName);
  ASSERT_TRUE(odd) << "the node keeps the bytes listed";
  // The file lies one folder further down, so this also shows its two blocks being added up
  // through `deeper`.
  EXPECT_EQ(odd->totalBytes(), 8192);
  EXPECT_EQ(odd->path(), scratch / (oddName));
}

// A scan keeps folders open for their subfolders, within what the process may open: a
// tree deep enough to need more than that is read whole all the same (what does not fit
// is opened by path), and nothing stays open after the scan.
TEST(DiskScanner, DeepTreesFitTheDescriptorLimitAndLeaveNothingOpen) {
  Testing::Watchdog watchdog(120);
  Testing::ScratchFolder scratch;
  // Each level holds the next one and two empty folders, so that most levels stay open
  // while the next one is read.
  constexpr int depth = 500;
  // 500 levels of "/d" add only 1000 characters, so the path stays within PATH_MAX and plain
  // `mkdir` works. Only the descriptor limit is under test here.
  std::string path = scratch.path();
  for (int level = 0; level < depth; ++level) {
    path += "/d";
    for (const char* name : {"", "/x", "/y"}) ASSERT_EQ(::mkdir((path + name).c_str(), 0755), 0) << path;
  }
  writeBytes(path + "/leaf", 4096);
  const auto openDescriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
  };
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Only the soft limit goes down. Lowering the hard limit as well would keep an unprivileged
  // process from restoring the saved value.
  const rlimit few{64, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
  const auto before = openDescriptors();
  for (const std::int64_t workers : {1, 4}) {
    const ScanResult result = DiskScanner().scan(scratch.path(), plainOptions(workers));
    // These are EXPECTs on purpose: an ASSERT would return from the test before the limit is
    // restored and leave later tests with 64 descriptors.
    EXPECT_EQ(result.unreadableDirectories, 0) << workers;
    // The root and three folders for each of the 500 levels: 1501.
    EXPECT_EQ(result.directories, 1 + 3 * depth) << workers;
    EXPECT_EQ(result.files, 1) << workers;
    EXPECT_EQ(openDescriptors(), before) << workers << " workers left folders open";
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(DiskScanner, RootsAreSettledBeforeScanning) {
  Testing::Watchdog watchdog(60);
  Testing::ScratchFolder scratch;
  scratch.write("real/file", "x");
  const std::string file = scratch.write("plain", "x");
  ::symlink("real", (scratch / "to-real").c_str());
  ::symlink("nowhere", (scratch / "dangling").c_str());
  ::symlink("plain", (scratch / "to-file").c_str());
  ::symlink("loop", (scratch / "loop").c_str());

  const ScanResult viaLink = DiskScanner().scan(scratch / "to-real/", plainOptions());
  // The root node's name is its whole resolved path, unlike the nodes below it, which carry one
  // component.
  EXPECT_EQ(viaLink.root->name(), scratch / "real") << "a link is scanned at its target";
  EXPECT_EQ(viaLink.files, 1);

  struct Case {
    std::string root;
    DiskScanError::Case kind;
    // The path the error should carry. `to-file` resolves, so its target is named; `missing`,
    // `dangling` and `loop` lead nowhere and are named as given. A link to itself counts as not
    // found.
    std::string named;
  };
  for (const Case& c : {Case{scratch / "missing", DiskScanError::Case::rootNotFound, scratch / "missing"},
                        Case{scratch / "dangling", DiskScanError::Case::rootNotFound, scratch / "dangling"},
                        Case{scratch / "loop", DiskScanError::Case::rootNotFound, scratch / "loop"},
                        Case{file, DiskScanError::Case::rootNotADirectory, file},
                        Case{scratch / "to-file", DiskScanError::Case::rootNotADirectory, file}}) {
    try {
      DiskScanner().scan(c.root, plainOptions());
      ADD_FAILURE() << c.root << " was scanned";
    } catch (const DiskScanError& error) {
      EXPECT_EQ(error.kind(), c.kind) << c.root;
      EXPECT_EQ(error.path(), c.named) << c.root;
    }
  }
}

TEST(DiskScanner, NormalizedRoot) {
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  EXPECT_EQ(DiskScanner::normalizedRoot(""), "");
  EXPECT_EQ(DiskScanner::normalizedRoot("/"), "/");
  EXPECT_EQ(DiskScanner::normalizedRoot("//a/./b//"), "/a/b");
  // With a home of "/" the expected value would begin with two slashes, and without HOME there is
  // nothing to compare with.
  if (!home.empty() && home != "/") {
    // The home folder is normalized on both sides, since HOME may itself hold a link or a trailing
    // slash.
    EXPECT_EQ(DiskScanner::normalizedRoot("~/./x/"), DiskScanner::normalizedRoot(home) + "/x");
  }
  Testing::ScratchFolder scratch;
  scratch.folder("a/b");
  EXPECT_EQ(DiskScanner::normalizedRoot(scratch / "a/b/../b/."), scratch / "a/b");
  EXPECT_EQ(DiskScanner::normalizedRoot("/no-such-place/../x"), "/no-such-place/../x") << "kept when realpath fails";
  const std::string here = fs::current_path().string();
  // A relative path is placed under the current folder, even where nothing of that name exists. In
  // "/" the prefix must be empty, or the expected value would start with "//".
  EXPECT_EQ(DiskScanner::normalizedRoot("rel/x"), (here == "/" ? "" : here) + "/rel/x");
}

TEST(DiskScanner, ProgressComesFirstAtOnceThenAtTheInterval) {
  Testing::Watchdog watchdog(60);
  Testing::ScratchFolder scratch;
  for (int i = 0; i < 20; ++i) scratch.write("f" + std::to_string(i) + "/x", "x");
  // 1000 seconds is far longer than the scan, so only the immediate first report comes. With 0
  // each committed folder reports: the root and 20 subfolders, 21 reports.
  for (double interval : {1000.0, 0.0}) {
    std::mutex lock;
    std::vector<DiskScanKit::ScanProgress> reports;
    ScanOptions options = plainOptions(4);
    options.progressInterval = interval;
    const ScanResult result = DiskScanner().scan(scratch.path(), options, [&](const DiskScanKit::ScanProgress& p) {
      // Four workers read at the same time, so the list is guarded against reports from different
      // threads.
      std::lock_guard hold(lock);
      reports.push_back(p);
    });
    ASSERT_FALSE(reports.empty());
    if (interval > 0) {
      EXPECT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].directories, 1) << "the first committed folder is reported at once";
    } else {
      EXPECT_EQ(static_cast<std::int64_t>(reports.size()), result.directories);
      std::int64_t most = 0;
      // The highest count is compared, not the last one, so the test does not depend on the order
      // in which reports are stored.
      for (const auto& report : reports) most = std::max(most, report.files);
      EXPECT_EQ(most, result.files);
    }
  }
}

TEST(DiskScanner, WorkersAreNamedAndDeclineDownloads) {
  Testing::Watchdog watchdog(60);
  Testing::ScratchFolder scratch;
  for (int i = 0; i < 10; ++i) scratch.write("f" + std::to_string(i) + "/x", "x");
  std::mutex lock;
  std::set<std::string> threadNames;
  bool declined = true;
  ScanOptions options = plainOptions(3);
  options.beforeReading = [&](const std::string&) {
    // Linux limits a thread name to 15 characters and a terminating null, which is why the name
    // expected below breaks off after "wor".
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    std::lock_guard hold(lock);
    threadNames.insert(name);
    // Once false it stays false, so a single read on a thread that allows downloads fails the
    // test.
    declined = declined && Platform::Dataless::downloadsDeclined();
  };
  DiskScanner().scan(scratch.path(), options);
  // A set with just this name also shows that no folder was read on the test's own thread.
  EXPECT_EQ(threadNames, std::set<std::string>{"DiskScanner.wor"});
  EXPECT_TRUE(declined);
}

TEST(DiskScanner, CloudOnlyFolders) {
  Testing::Watchdog watchdog(60);
  Testing::ScratchFolder scratch;
  scratch.write("cloud/file", "x");
  scratch.write("local/file", "x");
  ASSERT_TRUE(Platform::Dataless::markOnlyInTheCloud(scratch / "cloud"));
  const ScanResult result = DiskScanner().scan(scratch.path(), plainOptions());
  EXPECT_EQ(result.cloudOnlyDirectories, 1);
  EXPECT_EQ(result.unreadableDirectories, 0);
  // Only `local/file` is counted. The cloud folder has a counter of its own, and is neither
  // unreadable nor marked as having unknown contents.
  EXPECT_EQ(result.files, 1);
  EXPECT_FALSE(child(result.root, "cloud")->contentsUnknown());

  try {
    DiskScanner().scan(scratch / "cloud", plainOptions());
    ADD_FAILURE() << "a cloud-only root was scanned";
  } catch (const DiskScanError& error) {
    EXPECT_EQ(error.kind(), DiskScanError::Case::rootOnlyInTheCloud);
    EXPECT_EQ(error.path(), scratch / "cloud");
  }
  // The marks are not held by the scratch folder, so they are cleared by hand to keep them from
  // later tests in the same process.
  Platform::Dataless::clearMarks();
}

TEST(DiskScanner, AllocatedSize) {
  Testing::Watchdog watchdog(60);
  Testing::ScratchFolder scratch;
  writeBytes(scratch / "file", 10000);
  scratch.write("sub/.Trashes/x", "x");
  writeBytes(scratch / "sub/inner", 5000);
  struct stat status;
  ::stat((scratch / "file").c_str(), &status);
  const DiskScanner scanner;
  // A missing path gives 0 and does not throw, unlike a scan of a missing root.
  EXPECT_EQ(scanner.allocatedSize(scratch / "missing"), 0);
  EXPECT_EQ(scanner.allocatedSize(scratch / "file"), status.st_blocks * 512);
  const ScanOptions defaults({.retainFileNames = false});
  EXPECT_EQ(scanner.allocatedSize(scratch.path()), scanner.scan(scratch.path(), defaults).bytes);
  // The 8192 bytes are `sub/inner` alone: the default skipped names leave out `.Trashes`, so the
  // file in it adds nothing.
  EXPECT_EQ(scanner.allocatedSize(scratch.path()), status.st_blocks * 512 + 8192);
}

}  // namespace
