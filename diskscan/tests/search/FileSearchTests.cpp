#include "diskscan/FileSearch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "TreeBuilding.h"
#include "diskscan/TreeAccess.h"
#include "platform/StandardOrder.h"

namespace {
using namespace DiskScanKit;
using TreeBuilding::add;
using TreeBuilding::folder;
using Kind = FileQuery::Kind;
using Sort = FileQuery::Sort;

FileQuery query(std::string text, Kind kind = Kind::all, Sort sort = Sort::largestFirst) {
  FileQuery q;
  q.text = std::move(text);
  q.kind = kind;
  q.sort = sort;
  return q;
}

std::vector<std::string> names(const SearchResults& results) {
  std::vector<std::string> out;
  for (const auto& node : results.matches) out.emplace_back(node->name());
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> list) {
  std::sort(list.begin(), list.end());
  return list;
}

TEST(FileQuery, IsEmptyLooksAtConditionsOnly) {
  FileQuery q = query(" \t\xC2\xA0 ", Kind::foldersOnly, Sort::nameAscending);
  EXPECT_TRUE(q.isEmpty());
  EXPECT_FALSE(query("\n").isEmpty());  // a line break is not white space here
  q.minimumBytes = -5;
  EXPECT_TRUE(q.isEmpty());
  for (auto change : {+[](FileQuery& f) { f.text = " x "; }, +[](FileQuery& f) { f.minimumBytes = 1; },
                      +[](FileQuery& f) { f.maximumBytes = 0; }, +[](FileQuery& f) { f.modified = DateBounds{}; }}) {
    FileQuery changed = q;
    change(changed);
    EXPECT_FALSE(changed.isEmpty());
  }
  EXPECT_EQ(FileQuery::largeFiles(100), (FileQuery{"", 100, std::nullopt, Kind::filesOnly, Sort::largestFirst, {}}));
}

TEST(FileQuery, RawValuesAreTheCaseNames) {
  for (const Kind kind : allKinds) EXPECT_EQ(queryKind(rawValue(kind)), kind);
  for (const Sort sort : allSorts) EXPECT_EQ(querySort(rawValue(sort)), sort);
  EXPECT_EQ(rawValue(Sort::nameAscending), "nameAscending");
  EXPECT_EQ(rawValue(Kind::filesOnly), "filesOnly");
  EXPECT_FALSE(querySort("LargestFirst"));
  EXPECT_FALSE(queryKind(""));
}

// Which of a folder's files each text finds.
TEST(FileSearch, NameWordsAndExtensions) {
  const auto top = folder("/top");
  for (const char* name : {"a.txt", "B.TxT", "a.txt.gz", "notes", "Report-2024.PDF", "report.pdf", "Caf\xC3\xA9 menu.doc",
                           "cafe", "STRASSE", "a\tb.md", "a b.md", "photo.JPG", "photo.png", "x.jpgs"})
    add(top, name, false, 1);
  struct Row {
    const char* text;
    std::vector<std::string> found;
  };
  const Row rows[] = {
      {".TXT", {"B.TxT", "a.txt"}},
      {".txt .TXT   .Txt", {"B.TxT", "a.txt"}},
      {".jpg .png", {"photo.JPG", "photo.png"}},
      {"report 2024", {"Report-2024.PDF"}},
      {"report report", {"Report-2024.PDF", "report.pdf"}},
      {"report .pdf", {"Report-2024.PDF", "report.pdf"}},
      {"cafe", {"Caf\xC3\xA9 menu.doc", "cafe"}},
      {"CAF\xC3\x89", {"Caf\xC3\xA9 menu.doc", "cafe"}},
      {"stra\xC3\x9F" "e", {"STRASSE"}},
      {"a\tb", {"a\tb.md"}},
      {".", {"B.TxT", "Caf\xC3\xA9 menu.doc", "Report-2024.PDF", "a\tb.md", "a b.md", "a.txt", "a.txt.gz", "photo.JPG",
             "photo.png", "report.pdf", "x.jpgs"}},
      {"nothing", {}},
  };
  for (const Row& row : rows)
    EXPECT_EQ(sorted(names(FileSearch::run(query(row.text), *top, 100))), row.found) << row.text;
}

TEST(FileSearch, SizeBoundsKindAndTheNodeSearchedBelow) {
  const auto top = folder("/top");
  const auto sub = add(top, "sub", true);
  add(sub, "empty", false, 0);
  add(sub, "four", false, 4);
  add(top, "six", false, 6);
  FileQuery q = query("");
  q.maximumBytes = 4;
  EXPECT_EQ(sorted(names(FileSearch::run(q, *top, 10))), (std::vector<std::string>{"empty", "four", "sub"}));
  q.minimumBytes = 4;
  q.kind = Kind::filesOnly;
  EXPECT_EQ(names(FileSearch::run(q, *top, 10)), (std::vector<std::string>{"four"}));
  q.kind = Kind::foldersOnly;
  q.maximumBytes.reset();
  // The folder searched below never matches itself, though it passes every test.
  EXPECT_EQ(names(FileSearch::run(q, *sub, 10)), std::vector<std::string>{});
  EXPECT_EQ(names(FileSearch::run(q, *top, 10)), (std::vector<std::string>{"sub"}));
}

TEST(FileSearch, TotalsCountNestedMatchesOnceAndLimitCuts) {
  const auto top = folder("/top");
  const auto logs = add(top, "logs", true, 6);  // the folder's own 6 bytes stand for unlisted files
  add(logs, "a.log", false, 4);
  add(top, "b.log", false, 3);
  add(top, "c.log", false, 3);
  const FileQuery q = query("log");
  auto results = FileSearch::run(q, *top, 10);
  EXPECT_EQ(names(results), (std::vector<std::string>{"logs", "a.log", "c.log", "b.log"}));  // equals: later child first
  EXPECT_EQ(results.totalMatched, 4);
  EXPECT_EQ(results.totalBytes, 16);  // logs (10) + b.log + c.log; a.log lies inside logs
  EXPECT_FALSE(results.truncated);
  EXPECT_EQ(results.unchecked, 0);

  for (const auto& [limit, listed, truncated] :
       {std::tuple{0, 0, true}, std::tuple{-1, 0, true}, std::tuple{3, 3, true}, std::tuple{4, 4, false}}) {
    results = FileSearch::run(q, *top, limit);
    EXPECT_EQ(std::ssize(results.matches), listed) << limit;
    EXPECT_EQ(results.truncated, truncated) << limit;
    EXPECT_EQ(results.totalMatched, 4);
    EXPECT_EQ(results.totalBytes, 16);
  }
  EXPECT_FALSE(FileSearch::run(query("none"), *top, 0).truncated);
}

TEST(FileSearch, SortOrders) {
  const auto top = folder("/top");
  const auto inner = add(top, "b", true);
  add(inner, "file10", false, 5);
  add(inner, "File9", false, 7);
  add(top, "a", false, 5);
  add(top, "\xC3\xA1", false, 1);  // á
  FileQuery q = query("", Kind::filesOnly, Sort::smallestFirst);
  q.minimumBytes = 1;
  EXPECT_EQ(names(FileSearch::run(q, *top, 10)), (std::vector<std::string>{"\xC3\xA1", "a", "file10", "File9"}));
  q.sort = Sort::largestFirst;
  EXPECT_EQ(names(FileSearch::run(q, *top, 10)), (std::vector<std::string>{"File9", "a", "file10", "\xC3\xA1"}));
  q.sort = Sort::nameAscending;
  EXPECT_EQ(names(FileSearch::run(q, *top, 10)), (std::vector<std::string>{"a", "\xC3\xA1", "File9", "file10"}));
}

TEST(FileSearch, AcceptsAndDescendsInto) {
  const auto top = folder("/top");
  const auto kept = add(top, "kept", true);
  add(kept, "inside", false, 1);
  const auto closed = add(top, "closed", true);
  add(closed, "hidden", false, 1);
  add(top, "skip", false, 1);

  // An empty query runs only with a test to run, and walks nothing without one.
  std::vector<std::string> asked;
  FileSearch::Options options;
  options.descendsInto = [&asked](const FileNode& node) {
    asked.emplace_back(node.name());
    return node.name() != "closed";
  };
  EXPECT_EQ(FileSearch::run(query("  "), *top, 10).totalMatched, 0);
  EXPECT_TRUE(asked.empty());

  options.accepts = [](const FileNode& node) { return node.name() != "skip"; };
  const auto results = FileSearch::run(query("  "), *top, 10, options);
  EXPECT_EQ(sorted(names(results)), (std::vector<std::string>{"closed", "inside", "kept"}));
  EXPECT_EQ(sorted(asked), (std::vector<std::string>{"closed", "kept"}));  // never the top
}

// Only the first `limit` matches are kept as the walk meets them: whatever the limit, the
// listed ones are the first of a stable sort of every match in walk order.
TEST(FileSearch, ListedMatchesAreTheFirstOfAStableSortWhateverTheLimit) {
  // Three sizes and names that tie in the name order (the same name composed and
  // decomposed, "file1" and "file01"), spread over nested folders that match too.
  const auto top = folder("/top");
  std::vector<FileNode::Ptr> walked;  // the matches in walk order
  const char* names[] = {"file1", "caf\xC3\xA9", "file01", "cafe\xCC\x81", "File1", "b"};
  std::function<void(const FileNode::Ptr&, int)> fill = [&](const FileNode::Ptr& parent, int depth) {
    for (int i = 0; i < 12; ++i) {
      const bool isFolder = depth < 2 && i % 5 == 0;
      add(parent, names[(i + depth) % std::size(names)], isFolder, isFolder ? 0 : 1 + (i * 7 + depth) % 3);
    }
    // Children are visited from the last to the first, each folder before its contents.
    for (auto child = parent->children().rbegin(); child != parent->children().rend(); ++child) {
      walked.push_back(*child);
      if ((*child)->isDirectory()) fill(*child, depth + 1);
    }
  };
  fill(top, 0);
  const auto matches = std::ssize(walked);

  Platform::StandardOrder standard;
  for (const Sort sort : allSorts) {
    std::vector<FileNode::Ptr> expected = walked;
    std::stable_sort(expected.begin(), expected.end(), [&](const FileNode::Ptr& a, const FileNode::Ptr& b) {
      switch (sort) {
        case Sort::largestFirst: return a->totalBytes() > b->totalBytes();
        case Sort::smallestFirst: return a->totalBytes() < b->totalBytes();
        case Sort::nameAscending: return standard.compare(a->name(), b->name()) < 0;
      }
      return false;
    });
    for (const std::int64_t limit : {std::int64_t{0}, std::int64_t{1}, std::int64_t{7}, matches - 1, matches,
                                     matches + 5}) {
      const FileQuery q = query("", Kind::all, sort);
      FileSearch::Options options;
      options.accepts = [](const FileNode&) { return true; };
      const auto results = FileSearch::run(q, *top, limit, options);
      const auto listed = static_cast<size_t>(std::min(limit, matches));
      EXPECT_EQ(results.matches, std::vector(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(listed)))
          << rawValue(sort) << " limit " << limit;
      EXPECT_EQ(results.totalMatched, matches);
      EXPECT_EQ(results.truncated, limit < matches);
    }
  }
}

// Folders of very different widths (empty, a few, about one batch of the walk's, a
// thousand), folders and files mixed in each list, three levels deep, every node named
// once ("d12", "f345") and of 0 bytes, so that matches of equal size come in walk order.
FileNode::Ptr mixedTree() {
  std::mt19937 random(38);
  const int widths[] = {0, 1, 3, 20, 63, 64, 65, 130, 1000};
  int counter = 0;
  const auto top = folder("/top");
  std::vector<std::pair<FileNode::Ptr, int>> pending{{top, 0}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    for (int i = widths[random() % std::size(widths)]; i > 0; --i) {
      const bool isFolder = depth < 3 && random() % 24 == 0;
      const auto child = add(node, (isFolder ? "d" : "f") + std::to_string(counter++), isFolder);
      if (isFolder) pending.emplace_back(child, depth + 1);
    }
  }
  return top;
}

// Matches, tests and source paths in the order of a plain recursive walk (a folder before
// its contents, children from the last to the first), on a tree that takes the walk
// through several turns.
TEST(FileSearch, WalkOrderOnWideAndDeepTrees) {
  const auto top = mixedTree();
  // What the search below should do: accept names without a final 1, enter folders
  // without a final 3.
  std::vector<std::string> expectedCalls, expectedMatches, expectedPaths;
  std::int64_t nodes = 0;
  const std::function<void(const FileNode&, const std::string&)> walk = [&](const FileNode& folder,
                                                                            const std::string& path) {
    for (auto child = folder.children().rbegin(); child != folder.children().rend(); ++child) {
      const std::string name((*child)->name());
      ++nodes;
      if (name.find('7') != std::string::npos) {
        expectedCalls.push_back("accepts " + name);
        if (!name.ends_with('1')) {
          expectedMatches.push_back(name);
          if (!(*child)->isDirectory()) expectedPaths.push_back(path + "/" + name);
        }
      }
      if ((*child)->isDirectory()) {
        expectedCalls.push_back("descendsInto " + name);
        if (!name.ends_with('3')) walk(**child, path + "/" + name);
      }
    }
  };
  walk(*top, "/top");
  ASSERT_GT(nodes, 3 * TreeTurns::stepsPerTurn);

  std::vector<std::string> calls, paths;
  FileSearch::Options options;
  options.accepts = [&calls](const FileNode& node) {
    calls.push_back("accepts " + std::string(node.name()));
    return !node.name().ends_with('1');
  };
  options.descendsInto = [&calls](const FileNode& node) {
    calls.push_back("descendsInto " + std::string(node.name()));
    return !node.name().ends_with('3');
  };
  const auto plain = FileSearch::run(query("7"), *top, 1'000'000, options);
  EXPECT_EQ(calls, expectedCalls);
  EXPECT_EQ(names(plain), expectedMatches);

  // The reading path collects in the same walk; a source test sees only files.
  calls.clear();
  options.from = [&paths](const std::string& path) {
    paths.push_back(path);
    return true;
  };
  const auto reading = FileSearch::run(query("7"), *top, 1'000'000, options);
  EXPECT_EQ(calls, expectedCalls);
  EXPECT_EQ(paths, expectedPaths);
  EXPECT_EQ(reading.totalMatched, std::ssize(expectedPaths));
}

}  // namespace
