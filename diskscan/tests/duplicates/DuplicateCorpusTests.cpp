/*
 * Builds a random corpus of files and compares the finder's groups with those of jdupes on the
 * same folder. Both results are reduced to sets of device and inode pairs, so neither the order of
 * groups nor the name chosen for a hard-linked file affects the comparison. The generator's seed
 * is fixed, so the same sequence of choices is drawn on each run.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <set>

#include "ScanTestSupport.h"
#include "diskscan/DuplicateFinder.h"
#include "testsupport/Watchdog.h"

namespace {
using DiskScanKit::DuplicateFinder;
using FileSet = std::set<std::pair<dev_t, ino_t>>;

// Names of one inode collapse into one entry, and a path that lstat cannot read adds none.
FileSet filesOf(const std::vector<std::string>& paths) {
  FileSet files;
  for (const std::string& path : paths) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) files.insert({info.st_dev, info.st_ino});
  }
  return files;
}

void writeBytes(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  // A failed open ends here too, since write on descriptor -1 returns -1.
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// A corpus of copies, hard links, same-size strangers and large files that differ only
// between their sampled head and tail; the groups, as sets of distinct files, must be
// those jdupes finds, and each group's id the sha256sum of its contents.
TEST(DuplicateCorpus, GroupsEqualAnOutsideToolsOnTheSameFiles) {
  if (::access("/usr/bin/jdupes", X_OK) != 0) GTEST_SKIP() << "jdupes is not installed (scripts/setup installs it)";
  Testing::Watchdog watchdog(240);
  Testing::ScratchFolder scratch;
  constexpr std::int64_t sample = 4096;
  std::mt19937 random(19);
  std::vector<std::string> contents;
  std::vector<std::string> paths;
  const auto place = [&](const std::string& bytes) {
    // `paths` only grows, so its size gives a fresh name each time: with 20 paths the next file is
    // d2/f20.
    const std::string path = scratch.folder("d" + std::to_string(paths.size() % 9)) + "/f" + std::to_string(paths.size());
    writeBytes(path, bytes);
    paths.push_back(path);
  };
  for (int i = 0; i < 240; ++i) {
    const int roll = static_cast<int>(random() % 10);
    if (roll < 2 && !contents.empty()) {
      place(contents[random() % contents.size()]);  // a copy
    } else if (roll == 2 && !paths.empty()) {
      const std::string link = paths[random() % paths.size()] + ".link";
      // The link name may already be taken; link then fails and no path is recorded.
      if (::link(paths[random() % paths.size()].c_str(), link.c_str()) == 0) paths.push_back(link);
    } else if (roll == 3 && !contents.empty()) {
      std::string stranger = contents[random() % contents.size()];  // same size, one byte apart
      // Changing a stranger again restores the earlier bytes, which simply makes another copy.
      stranger[stranger.size() / 2] ^= 0x5a;
      contents.push_back(stranger);
      place(stranger);
    } else {
      // Sizes run from 1 to 16384 bytes, so some files exceed two samples and have an unsampled
      // middle.
      std::string bytes(1 + random() % (4 * sample), '\0');
      for (char& c : bytes) c = static_cast<char>(random() % 7);  // few values: many equal heads and tails
      contents.push_back(bytes);
      place(bytes);
    }
  }
  const DiskScanKit::DuplicateReport report = DuplicateFinder(1, sample, 3, "/Users/u1").find(paths, {}, {}, {});
  std::set<FileSet> ours;
  for (const auto& group : report.groups) {
    std::vector<std::string> names;
    for (const auto& file : group.files()) {
      names.push_back(file.path);
      names.insert(names.end(), file.otherNames.begin(), file.otherNames.end());
    }
    ours.insert(filesOf(names));
    EXPECT_EQ(group.id(), ScanTests::commandOutput("sha256sum '" + group.files()[0].path + "'").substr(0, 64));
  }

  std::set<FileSet> theirs;
  const std::string listing = ScanTests::commandOutput("jdupes -r -H -q '" + scratch.path() + "'");
  std::vector<std::string> group;
  const auto finish = [&] {
    const FileSet files = filesOf(group);
    // With -H jdupes also lists hard links of one file as a group; such a group holds one inode
    // and is dropped.
    if (files.size() >= 2) theirs.insert(files);
    group.clear();
  };
  for (std::size_t at = 0; at < listing.size();) {
    const std::size_t end = std::min(listing.find('\n', at), listing.size());
    const std::string line = listing.substr(at, end - at);
    if (line.empty())
      finish();
    else
      group.push_back(line);
    at = end + 1;
  }
  // The last group may have no blank line after it; an empty group adds nothing.
  finish();
  // Without this, two empty results would pass as equal.
  EXPECT_GE(ours.size(), 10u) << "the corpus holds many groups";
  EXPECT_EQ(ours, theirs);
  EXPECT_EQ(report.unreadable, 0);
}

}  // namespace
