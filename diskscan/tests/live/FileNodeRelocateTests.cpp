/*
 * Checks how FileNode::relocate renames and moves nodes in a small in-memory tree, which each test
 * builds afresh. A refused call has to leave names, parents and byte totals as they were. An
 * accepted one takes the node's bytes off its old ancestors and adds them to the new ones, while
 * an ancestor common to both keeps its total.
 */
#include <gtest/gtest.h>

#include <string>

#include "TreeBuilding.h"
#include "diskscan/FileNode.h"

namespace {
using namespace DiskScanKit;
using Ptr = FileNode::Ptr;
using TreeBuilding::add;
using TreeBuilding::folder;

// top(1110) -> a(1100) -> [f(100), inner(1000) -> [g(1000)]], b(10) -> [h(10)]
struct Tree {
  // Members initialise in declaration order, so each parent stands before the nodes added under
  // it. The file sizes 100, 1000 and 10 use different digits, so a total shows which files it
  // includes.
  Ptr top = folder("/top");
  Ptr a = add(top, "a", true);
  Ptr f = add(a, "f", false, 100);
  Ptr inner = add(a, "inner", true);
  Ptr g = add(inner, "g", false, 1000);
  Ptr b = add(top, "b", true);
  Ptr h = add(b, "h", false, 10);
};

TEST(FileNodeRelocate, RefusedMovesChangeNothing) {
  Tree t;
  const Ptr detached = std::make_shared<FileNode>("loose", false);
  const std::string composed = "\xC3\xA9", decomposed = "e\xCC\x81";  // é, two ways
  // This extra byte is why top is expected at 1111 and b at 11 below.
  add(t.b, composed, false, 1);
  struct Case {
    const char* what;
    Ptr node;
    Ptr to;
    std::string name;
  };
  const std::vector<Case> cases{
      {"into itself", t.a, t.a, "a2"},
      {"into its own descendant", t.a, t.inner, "a"},
      {"onto a taken name", t.f, t.b, "h"},
      {"onto a name equal once normalised", t.f, t.b, decomposed},
      {"into a file", t.f, t.g, "f"},
      {"a node without a parent", detached, t.b, "loose"},
      {"the top of the tree", t.top, t.b, "top"},
      {"to no folder at all", t.f, nullptr, "f"},
  };
  for (const Case& c : cases) {
    const std::string nameBefore(c.node->name());
    EXPECT_FALSE(c.node->relocate(c.to, c.name)) << c.what;
    EXPECT_EQ(c.node->name(), nameBefore) << c.what;
  }
  EXPECT_EQ(t.top->totalBytes(), 1111);
  EXPECT_EQ(t.a->totalBytes(), 1100);
  EXPECT_EQ(t.b->totalBytes(), 11);
  EXPECT_EQ(t.f->parent(), t.a);
  EXPECT_EQ(t.a->children().size(), 2u);

  // A node its folder no longer lists is refused too.
  const Ptr stray = std::make_shared<FileNode>("stray", false, t.a);
  EXPECT_FALSE(stray->relocate(t.b, "stray"));
}

TEST(FileNodeRelocate, RenamingInPlaceMovesNoBytes) {
  Tree t;
  // The node itself holds this name in the folder, which must not count as a taken name.
  EXPECT_TRUE(t.f->relocate(t.a, "f"));  // its own name
  EXPECT_TRUE(t.f->relocate(t.a, "renamed"));
  EXPECT_EQ(t.f->name(), "renamed");
  EXPECT_EQ(t.f->parent(), t.a);
  EXPECT_EQ(t.a->children().front(), t.f);  // keeps its place
  EXPECT_EQ(t.a->totalBytes(), 1100);
  EXPECT_EQ(t.top->totalBytes(), 1110);
}

TEST(FileNodeRelocate, MovingBetweenFoldersMovesExactlyTheNodesBytes) {
  Tree t;
  const FileNode* identity = t.inner->id();
  // Takes inner's 1000 from a (1100 to 100) and gives it to b (10 to 1010).
  EXPECT_TRUE(t.inner->relocate(t.b, "moved"));
  EXPECT_EQ(t.inner->id(), identity);
  EXPECT_EQ(t.inner->parent(), t.b);
  EXPECT_EQ(t.inner->name(), "moved");
  EXPECT_EQ(t.b->children().back(), t.inner);
  EXPECT_EQ(t.a->children().size(), 1u);
  EXPECT_EQ(t.a->totalBytes(), 100);
  EXPECT_EQ(t.b->totalBytes(), 1010);
  EXPECT_EQ(t.top->totalBytes(), 1110);
  EXPECT_EQ(t.g->path(), "/top/b/moved/g");

  // Up to an ancestor: the node's bytes leave the chain below it and stay above.
  EXPECT_TRUE(t.g->relocate(t.top, "g"));
  EXPECT_EQ(t.inner->totalBytes(), 0);
  EXPECT_EQ(t.b->totalBytes(), 10);
  EXPECT_EQ(t.top->totalBytes(), 1110);
}

}  // namespace
