/*
 * Builds small trees in memory and checks how FileNode names, finds, orders, detaches and frees
 * its nodes. Most tests start from a folder made by `folder`, hang children on it with `add`, and
 * then compare paths, child lists or byte totals with literal values. Folders own their children,
 * while a child refers to its parent weakly, so a test has to hold the top for as long as it needs
 * parents or full paths. Byte totals run up the parent chain, which is why the detach and reattach
 * tests check the ancestors as well as the node itself.
 */
#include "diskscan/FileNode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "TreeBuilding.h"

namespace {
using namespace DiskScanKit;
using Ptr = FileNode::Ptr;

using TreeBuilding::add;
using TreeBuilding::folder;

// Copies each name into a string of its own, in list order, so that a whole child list can be
// compared with a literal and a failure prints readable names.
std::vector<std::string> names(const FileNode::Children& nodes) {
  std::vector<std::string> result;
  for (const Ptr& node : nodes) result.emplace_back(node->name());
  return result;
}

TEST(FileNode, NewNodeHasDefaultsAndOnlyABackReference) {
  const Ptr top = folder("/Users/someone");
  // Passing a parent to the constructor sets only the child's link upwards. The folder lists the
  // node only after addChild, so its children are still empty here.
  const auto child = std::make_shared<FileNode>("a", false, top);
  EXPECT_EQ(child->parent(), top);
  EXPECT_TRUE(top->children().empty());
  EXPECT_FALSE(child->isDirectory());
  EXPECT_FALSE(child->contentsUnknown());
  EXPECT_EQ(child->totalBytes(), 0);
  EXPECT_EQ(child->pendingChildren(), 0);
  EXPECT_EQ(top->aggregatedFileBytes(), 0);
  EXPECT_EQ(top->aggregatedFileCount(), 0);

  // A file has no children and no folded files, whatever a caller tries.
  child->addChild(std::make_shared<FileNode>("x", false));
  child->setAggregatedFileBytes(5);
  child->setAggregatedFileCount(5);
  EXPECT_TRUE(child->children().empty());
  EXPECT_EQ(child->aggregatedFileBytes(), 0);
  EXPECT_EQ(child->aggregatedFileCount(), 0);
}

TEST(FileNode, NamesOfAnyLengthAndBytes) {
  // The explicit length 10 counts the NUL byte in the middle; without it the string would end
  // after "nul" and the case would test nothing special.
  const std::string texts[] = {"", "a", std::string(15, 'x'), std::string(16, 'y'), std::string(4096, 'z'),
                               std::string("nul\0inside", 10), "/Users/someone/a rather long folder name"};
  const auto node = std::make_shared<FileNode>("start", false);
  for (const std::string& text : texts) {
    EXPECT_EQ(std::make_shared<FileNode>(text, true)->name(), text);
    node->setName(text);
    EXPECT_EQ(node->name(), text);
    node->setName(node->name());  // from its own storage
    EXPECT_EQ(node->name(), text);
    // The half is rounded down: 15 characters leave 7, and a one-character name becomes empty. The
    // next round starts from a full setName, so the shortened name does not carry over.
    node->setName(node->name().substr(0, node->name().size() / 2));
    EXPECT_EQ(node->name(), text.substr(0, text.size() / 2));
  }
  node->setName(std::string_view{});  // an empty view with no storage behind it
  EXPECT_EQ(node->name(), "");
}

TEST(FileNode, ParentReadsAsAbsentOnceFreed) {
  auto top = folder("/x");
  const Ptr kept = add(top, "kept", false, 10);
  // `top` was the only owner of the folder, so this frees it while `kept` lives on. The survivor
  // then acts as its own top: depth 0, and a path made of a slash and its bare name.
  top.reset();
  EXPECT_EQ(kept->parent(), nullptr);
  EXPECT_EQ(kept->path(), "/kept");
  EXPECT_EQ(kept->depth(), 0);
}

TEST(FileNode, PathsDepthAndReachesRoot) {
  // The file system root is a folder with an empty name. Its own path still reads "/", and a child
  // gets one slash, "/Users", not two.
  const Ptr slash = folder("");
  const Ptr users = add(slash, "Users", true);
  EXPECT_EQ(slash->path(), "/");
  EXPECT_EQ(users->path(), "/Users");
  EXPECT_TRUE(users->reachesRoot());

  const Ptr home = folder("/Users/someone");
  const Ptr a = add(home, "a", true);
  EXPECT_EQ(home->path(), "/Users/someone");
  EXPECT_EQ(a->path(), "/Users/someone/a");
  EXPECT_EQ(a->depth(), 1);

  // A top whose name lacks the leading slash is a loose subtree. Its path looks absolute, "/Docs",
  // so only reachesRoot tells it apart from a tree that is really anchored.
  const Ptr docs = folder("Docs");
  const Ptr inside = add(docs, "b", false);
  EXPECT_EQ(docs->path(), "/Docs");
  EXPECT_EQ(docs->depth(), 0);
  EXPECT_FALSE(docs->reachesRoot());
  EXPECT_FALSE(inside->reachesRoot());
  // Only `docs` is attached, yet `inside` changes its answers too, because they follow the parent
  // links at the time of the call. Its depth of 3 counts the steps b, Docs, a up to home.
  a->addChild(docs);
  EXPECT_TRUE(docs->reachesRoot());
  EXPECT_TRUE(inside->reachesRoot());
  EXPECT_EQ(inside->path(), "/Users/someone/a/Docs/b");
  EXPECT_EQ(inside->depth(), 3);
}

TEST(FileNode, NodeAtPath) {
  const Ptr home = folder("/Users/someone");
  const Ptr a = add(home, "a", true);
  const Ptr file = add(a, "f", false);
  struct Row {
    const char* path;
    Ptr expected;
  };
  // Repeated and trailing slashes are ignored, but a match must end at a whole component:
  // "/Users/someonelse" begins with the text "/Users/someone" and still finds nothing. Paths above
  // the top, through a file or without a leading slash give null too.
  const Row rows[] = {
      {"/Users/someone", home},   {"/Users/someone/", home},   {"/Users/someone//a/", a},
      {"/Users/someone/a/f", file}, {"/Users/someonelse", nullptr}, {"/Users", nullptr},
      {"/Users/someone/a/f/g", nullptr}, {"/Users/someone/b", nullptr}, {"relative", nullptr},
  };
  for (const Row& row : rows) EXPECT_EQ(home->node(row.path), row.expected) << row.path;

  const Ptr slash = folder("");
  const Ptr x = add(slash, "a", true);
  const Ptr y = add(x, "b", true);
  EXPECT_EQ(slash->node("/"), slash);
  EXPECT_EQ(slash->node("//"), slash);
  EXPECT_EQ(slash->node("/a/b"), y);
  // A lookup from a node below the top starts at that node's own path.
  EXPECT_EQ(x->node("/a/b"), y);
}

TEST(FileNode, NodeAtPathMatchesNamesByCanonicalEquivalence) {
  const Ptr top = folder("/v");
  // The tree stores the two-byte form of the letter and the lookup below uses the three-byte
  // decomposed form, so comparing raw bytes would miss this node.
  const Ptr composed = add(top, "caf\xC3\xA9", false);  // é as one code point
  EXPECT_EQ(top->node("/v/cafe\xCC\x81"), composed);    // e + combining acute
  EXPECT_EQ(top->node("/v/Caf\xC3\xA9"), nullptr);      // case matters
}

TEST(FileNode, NameComparison) {
  struct Row {
    std::string a, b;
    int order;  // sign of compareNames(a, b)
  };
  // Valid UTF-8 compares by its normalized text, anything else by bytes. If 0xFF were decoded to
  // the replacement character, the "a\xFF" row would come out equal; by bytes 0xFF is greater than
  // 0xEF, hence 1.
  const Row rows[] = {
      {"abc", "abc", 0},
      {"abc", "abd", -1},
      {"B", "a", -1},                          // case matters: by code point
      {"caf\xC3\xA9", "cafe\xCC\x81", 0},      // NFC and NFD forms of one text
      {"\xC3\x85", "A\xCC\x8A", 0},            // Å both ways
      {"\xFF", "\xFE", 1},                     // not UTF-8: bytes
      {"\xFF", "\xFF", 0},
      {"a\xFF", "a\xEF\xBF\xBD", 1},           // an invalid byte is not its replacement
      {"z", "\xC3\xA9", -1},                   // ASCII before non-ASCII
  };
  for (const Row& row : rows) {
    const auto ab = FileNode::compareNames(row.a, row.b);
    const auto ba = FileNode::compareNames(row.b, row.a);
    const int sign = ab < 0 ? -1 : ab > 0 ? 1 : 0;
    EXPECT_EQ(sign, row.order) << row.a << " vs " << row.b;
    // Swapping the arguments must mirror the result: for a sign of -1, `0 <=> sign` is greater,
    // and for 0 it stays equal.
    EXPECT_EQ(ba, 0 <=> sign) << row.a << " vs " << row.b;
    EXPECT_EQ(FileNode::namesEqual(row.a, row.b), row.order == 0) << row.a << " vs " << row.b;
  }
}

TEST(FileNode, ChildrenBySizeIsStable) {
  const Ptr top = folder("/t");
  add(top, "first5", false, 5);
  add(top, "nine", false, 9);
  add(top, "second5", false, 5);
  // Both 5-byte files tie, so they keep the order in which they were added.
  EXPECT_EQ(names(top->childrenBySize()), (std::vector<std::string>{"nine", "first5", "second5"}));
}

TEST(FileNode, LargestDescendants) {
  const Ptr top = folder("/t");
  const Ptr a = add(top, "A", true);
  add(a, "a1", false, 50);            // a folder and its only file of equal size
  const Ptr b = add(top, "B", true);  // equal to A
  add(b, "b1", false, 30);
  add(b, "b2", false, 20);
  add(top, "small", false, 1);

  // The walk takes later children first and visits small, B, b2, b1, A, a1. Sorting that by size
  // without moving ties puts the three 50-byte nodes first as B, A, a1, so a folder comes before
  // its only file.
  EXPECT_EQ(names(top->largestDescendants(100, false)),
            (std::vector<std::string>{"B", "A", "a1", "b1", "b2", "small"}));
  EXPECT_EQ(names(top->largestDescendants(2, false)), (std::vector<std::string>{"B", "A"}));
  EXPECT_TRUE(top->largestDescendants(0, false).empty());
  EXPECT_TRUE(top->largestDescendants(-3, false).empty());
  EXPECT_EQ(names(top->largestDescendants(10, true)), (std::vector<std::string>{"B", "A"}));
  // The node that is asked is not part of its own result.
  EXPECT_EQ(names(a->largestDescendants(10, false)), (std::vector<std::string>{"a1"}));

  const Ptr nested = add(a, "inner", true);
  add(nested, "deep", true);
  EXPECT_EQ(names(top->largestDescendants(10, true)), (std::vector<std::string>{"B", "A", "inner", "deep"}));
}

// Any limit must give the first nodes of a stable sort of every visited node, taken
// depth-first with later children first.
TEST(FileNode, LargestDescendantsAgreeWithAStableSortOfTheWalk) {
  // The fixed seed gives the same tree on every run, so a failure can be repeated.
  std::mt19937 random(3);
  const Ptr top = folder("/t");
  std::vector<Ptr> folders{top};
  for (int i = 0; i < 600; ++i) {
    // This reference points into `folders`, so it must not be used after the push_back below,
    // which may move the elements.
    const Ptr& parent = folders[random() % folders.size()];
    const bool isDirectory = random() % 3 == 0;
    // Files get only 0 to 3 bytes, so many of the 600 nodes tie and the order among ties is really
    // tested.
    const Ptr node = add(parent, "n" + std::to_string(i), isDirectory, isDirectory ? 0 : random() % 4);
    if (isDirectory) folders.push_back(node);
  }
  for (const bool directoriesOnly : {false, true}) {
    std::vector<Ptr> visited;
    std::vector<Ptr> stack(top->children().begin(), top->children().end());
    while (!stack.empty()) {
      const Ptr next = stack.back();
      stack.pop_back();
      // Skipping a file here loses no folders, since a file has no children.
      if (directoriesOnly && !next->isDirectory()) continue;
      visited.push_back(next);
      stack.insert(stack.end(), next->children().begin(), next->children().end());
    }
    std::stable_sort(visited.begin(), visited.end(),
                     [](const Ptr& a, const Ptr& b) { return a->totalBytes() > b->totalBytes(); });
    for (const std::size_t limit : {std::size_t{1}, std::size_t{7}, std::size_t{100}, visited.size(), visited.size() + 5}) {
      // The limit is capped at the number of visited nodes, because the last limit is 5 larger and
      // would run past the end.
      const auto expected = std::vector<Ptr>(visited.begin(), visited.begin() + static_cast<std::ptrdiff_t>(std::min(limit, visited.size())));
      EXPECT_EQ(top->largestDescendants(static_cast<std::int64_t>(limit), directoriesOnly), expected) << limit;
    }
  }
}

TEST(FileNode, DetachAndReattach) {
  const Ptr top = folder("/t");
  const Ptr outer = add(top, "outer", true, 900);  // 900 of own small files
  const Ptr before = add(outer, "before", false, 40);
  const Ptr inner = add(outer, "inner", true, 30);
  const Ptr file = add(inner, "file", false, 30);
  add(outer, "after", false, 0);
  // Inner holds its own 30 plus the file's 30. Outer holds 900 + 40 + 60 + 0 = 1000.
  ASSERT_EQ(inner->totalBytes(), 60);
  ASSERT_EQ(outer->totalBytes(), 1000);

  // A top has no parent to be taken from, so there is nothing to record.
  EXPECT_FALSE(top->detachFromTree().has_value());

  auto detached = file->detachFromTree();
  ASSERT_TRUE(detached.has_value());
  EXPECT_EQ(detached->node, file);
  EXPECT_EQ(detached->parent, inner);
  EXPECT_EQ(detached->index, 0);
  EXPECT_EQ(detached->bytes, 30);
  // The file's 30 bytes leave each ancestor, 60 to 30 and 1000 to 970, while the detached node
  // keeps its own total.
  EXPECT_EQ(inner->totalBytes(), 30);
  EXPECT_EQ(outer->totalBytes(), 970);
  EXPECT_EQ(top->totalBytes(), 970);
  EXPECT_EQ(file->parent(), nullptr);
  EXPECT_EQ(file->totalBytes(), 30);
  EXPECT_FALSE(file->detachFromTree().has_value());

  FileNode::reattach(*detached);
  EXPECT_EQ(inner->totalBytes(), 60);
  EXPECT_EQ(outer->totalBytes(), 1000);
  EXPECT_EQ(top->totalBytes(), 1000);
  EXPECT_EQ(file->parent(), inner);

  // Reattaching again changes nothing: the folder lists the node already.
  FileNode::reattach(*detached);
  EXPECT_EQ(inner->children().size(), 1u);
  EXPECT_EQ(top->totalBytes(), 1000);

  // The old position comes back.
  auto middle = before->detachFromTree();
  ASSERT_TRUE(middle.has_value());
  EXPECT_EQ(outer->totalBytes(), 960);
  FileNode::reattach(*middle);
  EXPECT_EQ(names(outer->children()), (std::vector<std::string>{"before", "inner", "after"}));
  EXPECT_EQ(outer->totalBytes(), 1000);

  // A node of an equal name took the place: nothing changes.
  auto again = inner->detachFromTree();
  ASSERT_TRUE(again.has_value());
  add(outer, "inner", true, 5);
  const std::int64_t total = top->totalBytes();
  // The newcomer is matched by name, not by identity. Inner stays without a parent and its 60
  // bytes are not added.
  FileNode::reattach(*again);
  EXPECT_EQ(inner->parent(), nullptr);
  EXPECT_EQ(top->totalBytes(), total);

  // The folder lost children meanwhile: the node goes to the end.
  ASSERT_EQ(names(outer->children()), (std::vector<std::string>{"before", "after", "inner"}));
  auto tail = outer->children().back()->detachFromTree();
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(tail->index, 2);
  ASSERT_TRUE(before->detachFromTree().has_value());
  // The recorded index 2 now lies beyond the list, which holds only "after".
  FileNode::reattach(*tail);
  EXPECT_EQ(names(outer->children()), (std::vector<std::string>{"after", "inner"}));
}

TEST(FileNode, ReattachAfterTheNodeWentElsewhereChangesNothing) {
  const Ptr top = folder("/t");
  const Ptr one = add(top, "one", true);
  const Ptr two = add(top, "two", true);
  const Ptr file = add(one, "f", false, 7);
  auto detached = file->detachFromTree();
  ASSERT_TRUE(detached);
  two->addChild(file);
  // addChild links the node but leaves the totals alone, so the 7 bytes are added by hand,
  // starting at the new parent `two`.
  file->parent()->addBytesUpTheChain(7);
  // The record still names `one` as the parent. Following it would list the file in two folders
  // and count its 7 bytes twice.
  FileNode::reattach(*detached);
  EXPECT_TRUE(one->children().empty());
  EXPECT_EQ(one->totalBytes(), 0);
  EXPECT_EQ(top->totalBytes(), 7);
}

TEST(FileNode, ReattachAddsWhatTheSubtreeHoldsNow) {
  const Ptr top = folder("/t");
  const Ptr sub = add(top, "sub", true);
  add(sub, "a", false, 10);
  auto detached = sub->detachFromTree();
  ASSERT_TRUE(detached);
  add(sub, "b", false, 5);  // the detached subtree grows
  // The record was made at 10 bytes, but the subtree now holds 15. Adding the recorded figure
  // would leave the top 5 bytes short.
  FileNode::reattach(*detached);
  EXPECT_EQ(sub->totalBytes(), 15);
  EXPECT_EQ(top->totalBytes(), 15);
}

TEST(FileNode, DroppingAVeryDeepChainDoesNotRecurse) {
  // Deep enough that one stack frame per level would overflow the default 8 MB stack.
  constexpr int levels = 300'000;
  Ptr top = folder("/deep");
  Ptr at = top;
  for (int i = 0; i < levels; ++i) at = add(at, "d", true);
  std::weak_ptr<FileNode> bottom = at;
  // `at` still owns the deepest node; unless it is released, `bottom` could not expire when the
  // top goes.
  at.reset();
  EXPECT_FALSE(bottom.expired());
  top.reset();
  EXPECT_TRUE(bottom.expired());
}

TEST(FileNode, DroppingATreeKeepsSubtreesHeldElsewhere) {
  Ptr top = folder("/t");
  const Ptr kept = add(top, "kept", true);
  const Ptr below = add(kept, "below", false, 3);
  // Only a weak reference is kept, so the tree is the sole owner of this folder and its expiry
  // shows that the rest was freed.
  const std::weak_ptr<FileNode> other = add(top, "other", true);
  top.reset();
  EXPECT_TRUE(other.expired());
  EXPECT_EQ(kept->parent(), nullptr);
  // The kept folder loses its parent but not its contents: the links inside the held subtree stay
  // whole.
  ASSERT_EQ(kept->children().size(), 1u);
  EXPECT_EQ(kept->children().front(), below);
  EXPECT_EQ(below->parent(), kept);
}

TEST(FileNode, TreePath) {
  struct Row {
    const char* path;
    const char* root;
    const char* realRoot;
    std::optional<std::string> expected;
  };
  // The data volume prefix is dropped only at a component boundary, so "DataX" stays as it is.
  // With a real root given, that prefix is swapped for the root's own spelling. A path outside the
  // root gives nullopt.
  const Row rows[] = {
      {"/System/Volumes/Data", "/", "", "/"},
      {"/System/Volumes/Data/Users/x", "/", "", "/Users/x"},
      {"/System/Volumes/DataX", "/", "", "/System/Volumes/DataX"},
      {"/Users/x/", "/", "", "/Users/x"},
      {"/Users/someonelse", "/Users/someone", "", std::nullopt},
      {"/Users/someone", "/Users/someone", "", "/Users/someone"},
      {"/Users/someone/a//", "/Users/someone", "", "/Users/someone/a"},
      {"/System/Volumes/Data/Users/someone/x/y", "/Users/someone", "/System/Volumes/Data/Users/someone",
       "/Users/someone/x/y"},
      {"/System/Volumes/Data/Users/someone", "/Users/someone", "/System/Volumes/Data/Users/someone",
       "/Users/someone"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(FileNode::treePath(row.path, row.root, row.realRoot), row.expected) << row.path << " in " << row.root;
  }
}

}  // namespace
