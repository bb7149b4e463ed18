// The search's reading path against files on disk: dates, folder judgements, sources,
// progress and cancellation.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <string>
#include <vector>

#include "ScanTestSupport.h"
#include "SearchTestDates.h"
#include "diskscan/FileSearch.h"
#include "testsupport/Scratch.h"

namespace {
using namespace DiskScanKit;
using DiskScanKit::SearchTesting::at;
using Stage = SearchProgress::Stage;

void touch(const std::string& path, const std::string& iso) {
  const timespec times[2] = {{static_cast<time_t>(at(iso).unixSeconds()), 0},
                             {static_cast<time_t>(at(iso).unixSeconds()), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// docs/{old.txt, new.txt, deep/recent.TXT}, stale/a.txt, top.txt, with every date set.
class FileSearchReading : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::pair<const char*, const char*> files[] = {{"docs/old.txt", "2020-01-01"},
                                                         {"docs/new.txt", "2025-03-10"},
                                                         {"docs/deep/recent.TXT", "2025-03-14"},
                                                         {"stale/a.txt", "2019-06-01"},
                                                         {"top.txt", "2025-01-05"}};
    for (const auto& [name, date] : files) {
      ScanTests::writeBytes(scratch.write(name), 10);
      touch(scratch / name, date);
    }
    // Folders last, innermost first: making their contents moved their dates.
    for (const char* name : {"docs/deep", "docs", "stale"}) touch(scratch / name, "2018-01-01");
    tree = DiskScanner().scan(scratch.path(), ScanTests::plainOptions()).root;
    options.dates = std::make_shared<ModificationDates>(60, 1000);
    options.folders = std::make_shared<FolderDates>(60, 1'000'000);
  }

  static FileQuery within(const char* from, const char* before, FileQuery::Kind kind = FileQuery::Kind::all) {
    FileQuery q;
    q.kind = kind;
    q.modified = DateBounds{from ? std::optional(at(from)) : std::nullopt, before ? std::optional(at(before)) : std::nullopt};
    return q;
  }

  std::vector<std::string> paths(const SearchResults& results) const {
    std::vector<std::string> out;
    for (const auto& node : results.matches) out.push_back(node->path().substr(scratch.path().size()));
    std::sort(out.begin(), out.end());
    return out;
  }

  Testing::ScratchFolder scratch;
  FileNode::Ptr tree;
  FileSearch::Options options;
};

// The files find(1) lists with `find -type f -iname PATTERN -newermt FROM ! -newermt BEFORE`.
std::vector<std::string> found(const std::string& root, const std::string& tests) {
  std::istringstream lines(ScanTests::commandOutput("find '" + root + "' -type f " + tests + " -printf '/%P\\n'"));
  std::vector<std::string> out;
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(FileSearchReading, FilesAgreeWithFind) {
  struct Row {
    const char* text;
    const char* from;
    const char* before;
    std::string find;
  };
  const Row rows[] = {
      {".txt", "2025-01-01", "2025-03-12", "-iname '*.txt' -newermt 2025-01-01 ! -newermt 2025-03-12"},
      {".TXT", "2025-01-01", nullptr, "-iname '*.txt' -newermt 2025-01-01"},
      {"", nullptr, "2021-01-01", "! -newermt 2021-01-01"},
      {"e", "2019-01-01", nullptr, "-iname '*e*' -newermt 2019-01-01"},
  };
  for (const Row& row : rows) {
    FileQuery q = within(row.from, row.before, FileQuery::Kind::filesOnly);
    q.text = row.text;
    const auto expected = found(scratch.path(), row.find);
    EXPECT_FALSE(expected.empty()) << row.find;
    EXPECT_EQ(paths(FileSearch::run(q, *tree, 100, options)), expected) << row.find;
  }
}

TEST_F(FileSearchReading, FoldersMatchByTheNewestDateBelowThem) {
  // A lower bound alone: a folder matches once anything below it is that new.
  auto results = FileSearch::run(within("2025-03-01", nullptr, FileQuery::Kind::foldersOnly), *tree, 10, options);
  EXPECT_EQ(paths(results), (std::vector<std::string>{"/docs", "/docs/deep"}));
  EXPECT_EQ(results.unchecked, 0);
  // The newest date below docs (14 March) is past the upper bound, so docs is out.
  results = FileSearch::run(within("2025-03-01", "2025-03-12", FileQuery::Kind::foldersOnly), *tree, 10, options);
  EXPECT_EQ(paths(results), std::vector<std::string>{});
  // docs matches with everything in it; only docs' bytes count.
  results = FileSearch::run(within("2018-01-01", nullptr), *tree, 10, options);
  EXPECT_EQ(results.totalMatched, 8);
  EXPECT_EQ(results.totalBytes, tree->totalBytes());
}

TEST_F(FileSearchReading, UnreadableDatesNeverMatch) {
  // A file gone since the scan has no date; folders the budget cannot cover stay unchecked.
  ASSERT_EQ(::unlink((scratch / "top.txt").c_str()), 0);
  // An upper bound makes every folder walk to its end, which a budget of 0 cannot pay.
  options.folders = std::make_shared<FolderDates>(60, 0);
  const auto results = FileSearch::run(within("2000-01-01", "2030-01-01"), *tree, 10, options);
  EXPECT_EQ(paths(results), (std::vector<std::string>{"/docs/deep/recent.TXT", "/docs/new.txt", "/docs/old.txt",
                                                      "/stale/a.txt"}));
  EXPECT_EQ(results.unchecked, 3);
}

TEST_F(FileSearchReading, SourceTestTakesFilesOnly) {
  std::vector<std::string> asked;
  options.from = [&](const std::string& path) {
    // The source is told by the names below the scratch folder, wherever that lies and
    // whatever its own name holds; the test is given the whole path.
    EXPECT_TRUE(path.starts_with(scratch.path() + "/")) << path;
    const std::string below = path.substr(scratch.path().size());
    asked.push_back(below);
    return below.find("new") != std::string::npos || below.find("a.txt") != std::string::npos;
  };
  std::vector<SearchProgress> reports;
  options.progress = [&reports](const SearchProgress& p) { reports.push_back(p); };

  // Without dates every file is asked, folders never, and only files can match.
  auto results = FileSearch::run(FileQuery{}, *tree, 10, options);
  EXPECT_EQ(paths(results), (std::vector<std::string>{"/docs/new.txt", "/stale/a.txt"}));
  EXPECT_EQ(asked.size(), 5u);
  EXPECT_EQ(reports.front(), (SearchProgress{Stage::sources, 1, 5}));
  EXPECT_EQ(reports.back(), (SearchProgress{Stage::sources, 5, 5}));
  EXPECT_EQ(reports.size(), 5u);

  // Dates first: only the files that pass them are asked; the date totals count files only.
  asked.clear();
  reports.clear();
  results = FileSearch::run(within("2025-01-01", nullptr), *tree, 10, options);
  EXPECT_EQ(paths(results), (std::vector<std::string>{"/docs/new.txt"}));
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"/docs/deep/recent.TXT", "/docs/new.txt", "/top.txt"}));
  EXPECT_EQ(reports.front(), (SearchProgress{Stage::dates, 0, 5}));
  EXPECT_EQ(reports.back(), (SearchProgress{Stage::sources, 3, 3}));

  FileQuery folders;
  folders.kind = FileQuery::Kind::foldersOnly;
  EXPECT_EQ(FileSearch::run(folders, *tree, 10, options).totalMatched, 0);
}

TEST_F(FileSearchReading, DateProgressCountsFilesThenFolders) {
  std::vector<SearchProgress> reports;
  options.progress = [&reports](const SearchProgress& p) { reports.push_back(p); };
  FileSearch::run(within("2000-01-01", nullptr), *tree, 10, options);
  ASSERT_GE(reports.size(), 4u);
  EXPECT_EQ(reports.front(), (SearchProgress{Stage::dates, 0, 8}));
  // The last three come from the three folders, after the five files.
  const std::vector<SearchProgress> last(reports.end() - 3, reports.end());
  EXPECT_EQ(last, (std::vector<SearchProgress>{{Stage::dates, 6, 8}, {Stage::dates, 7, 8}, {Stage::dates, 8, 8}}));
  for (size_t i = 1; i < reports.size(); ++i) EXPECT_LE(reports[i - 1].read, reports[i].read);
}

TEST_F(FileSearchReading, CancellingEndsTheReadingPathOnly) {
  std::atomic<bool> cancel = false;
  options.isCancelled = [&cancel] { return cancel.load(); };

  // Cancelled as the date stage begins, then as the first source is tested.
  options.progress = [&cancel](const SearchProgress&) { cancel = true; };
  auto results = FileSearch::run(within("2000-01-01", nullptr), *tree, 10, options);
  EXPECT_EQ(results.totalMatched, 0);
  EXPECT_TRUE(results.matches.empty());

  cancel = false;
  options.progress = {};
  options.from = [&cancel](const std::string&) {
    cancel = true;
    return true;
  };
  results = FileSearch::run(FileQuery{}, *tree, 10, options);
  EXPECT_EQ(results.totalMatched, 0);

  // A plain walk never asks.
  ASSERT_TRUE(cancel);
  options.from = {};
  FileQuery q;
  q.text = ".txt";
  EXPECT_EQ(FileSearch::run(q, *tree, 10, options).totalMatched, 5);
}

}  // namespace
