/*
 * Pins down the path functions by literal results. The component, extension and appending cases
 * use made-up paths that need not exist. Standardizing and resolving also follow links, so those
 * tests build real folders and links in a scratch folder of their own and state most results
 * relative to it. The standardizing test also changes HOME, which holds for the whole process, to
 * give the tilde cases a known answer.
 */
#include "platform/PathText.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testsupport/Scratch.h"

namespace {
using namespace Platform::PathText;

// An input and what each of four functions must make of it. An extension comes without its dot and
// is empty when the name's only dot leads it: "/a/.profile" has none, while ".scratch.tiff" has
// "tiff".
struct Row {
  const char* path;
  const char* last;
  const char* extension;
  // A lone relative name leaves an empty string, while "/tmp" and "/" both leave "/".
  const char* withoutLast;
  const char* withoutExtension;
};

TEST(PathText, ComponentAndExtensionRules) {
  const Row rows[] = {
      {"/tmp/scratch.tiff", "scratch.tiff", "tiff", "/tmp", "/tmp/scratch"},
      {"/tmp/scratch", "scratch", "", "/tmp", "/tmp/scratch"},
      {"/tmp/", "tmp", "", "/", "/tmp"},
      {"scratch///", "scratch", "", "", "scratch"},
      {"/", "/", "", "/", "/"},
      {"", "", "", "", ""},
      {"/tmp", "tmp", "", "/", "/tmp"},
      {".scratch.tiff", ".scratch.tiff", "tiff", "", ".scratch"},
      {"/scratch..tiff", "scratch..tiff", "tiff", "/", "/scratch."},
      {"/a/.profile", ".profile", "", "/a", "/a/.profile"},
      {"/a/b.tar.gz", "b.tar.gz", "gz", "/a", "/a/b.tar"},
      {"/a.b/c", "c", "", "/a.b", "/a.b/c"},
      {"/Apps/Thing.app/", "Thing.app", "app", "/Apps", "/Apps/Thing"},
      {"a//b", "b", "", "a", "a//b"},
      {"/a\xff/b\xfe.x", "b\xfe.x", "x", "/a\xff", "/a\xff/b\xfe"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(lastPathComponent(r.path), r.last);
    EXPECT_EQ(pathExtension(r.path), r.extension);
    EXPECT_EQ(deletingLastPathComponent(r.path), r.withoutLast);
    EXPECT_EQ(deletingPathExtension(r.path), r.withoutExtension);
  }
}

TEST(PathText, AppendingAndComponents) {
  EXPECT_EQ(appendingPathComponent("/tmp", "scratch.tiff"), "/tmp/scratch.tiff");
  EXPECT_EQ(appendingPathComponent("/tmp/", "scratch.tiff"), "/tmp/scratch.tiff");
  EXPECT_EQ(appendingPathComponent("/", "scratch.tiff"), "/scratch.tiff");
  EXPECT_EQ(appendingPathComponent("", "scratch.tiff"), "scratch.tiff");
  EXPECT_EQ(appendingPathComponent("/a//", "b/"), "/a/b");
  EXPECT_EQ(appendingPathComponent("/a", ""), "/a");

  using V = std::vector<std::string>;
  EXPECT_EQ(pathComponents("tmp/scratch"), (V{"tmp", "scratch"}));
  EXPECT_EQ(pathComponents("/tmp/scratch"), (V{"/", "tmp", "scratch"}));
  // Doubled slashes count once, but a trailing slash adds a last "/" component.
  EXPECT_EQ(pathComponents("/tmp//scratch/"), (V{"/", "tmp", "scratch", "/"}));
  EXPECT_EQ(pathComponents("/"), (V{"/"}));
  EXPECT_EQ(pathComponents(""), V{});
}

TEST(PathText, StandardizingPath) {
  Testing::ScratchFolder dir;
  const std::string real = dir.folder("real/inner");
  ASSERT_EQ(::symlink(real.c_str(), (dir / "link").c_str()), 0);

  EXPECT_EQ(standardizingPath(dir / "a//b/./c/"), dir / "a/b/c");
  EXPECT_EQ(standardizingPath(dir / "a/../b"), dir / "b");
  // ".." after a link leads to the parent of the link's target, as NSString does.
  EXPECT_EQ(standardizingPath(dir / "link/../x"), dir / "real/x");
  EXPECT_EQ(standardizingPath("a/../../b"), "a/../../b");  // relative paths keep their ".."
  EXPECT_EQ(standardizingPath("/"), "/");
  EXPECT_EQ(standardizingPath("/.."), "/");
  // The leading /private goes here, where what is left names the existing scratch folder; the path
  // in the next case names nothing without it and stays whole.
  EXPECT_EQ(standardizingPath("/private" + dir.path()), dir.path());
  EXPECT_EQ(standardizingPath("/private/no-such-place-here"), "/private/no-such-place-here");

  const char* home = std::getenv("HOME");
  // Copied now because the setenv below may invalidate what getenv returned.
  std::string saved = home ? home : "";
  setenv("HOME", "/Users/someone", 1);
  EXPECT_EQ(standardizingPath("~/Documents/"), "/Users/someone/Documents");
  EXPECT_EQ(standardizingPath("~other/x"), "~other/x");
  EXPECT_EQ(expandingTildeInPath("~"), "/Users/someone");
  EXPECT_EQ(expandingTildeInPath("~/./a//"), "/Users/someone/./a//") << "only the tilde changes";
  EXPECT_EQ(expandingTildeInPath("/a/~"), "/a/~");
  setenv("HOME", saved.c_str(), 1);
}

TEST(PathText, ResolvingSymlinksInPath) {
  Testing::ScratchFolder dir;
  const std::string real = dir.folder("real/inner");
  ASSERT_EQ(::symlink(real.c_str(), (dir / "link").c_str()), 0);
  // A relative target is taken from the link's own folder, so chain reaches real/inner in two
  // steps.
  ASSERT_EQ(::symlink("link", (dir / "chain").c_str()), 0);
  ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);

  EXPECT_EQ(resolvingSymlinksInPath(dir / "chain"), real);
  EXPECT_EQ(resolvingSymlinksInPath(dir / "chain/./x//y/"), real + "/x/y") << "a missing tail is kept as written";
  // chain becomes real/inner, ".." goes up to real, inner comes back down, and the missing gone is
  // cancelled by the ".." after it, which leaves real/inner/z.
  EXPECT_EQ(resolvingSymlinksInPath(dir / "chain/../inner/gone/../z"), real + "/z");
  EXPECT_EQ(resolvingSymlinksInPath(dir / "loop/a"), dir / "loop/a") << "a link that cannot be resolved stays";
  EXPECT_EQ(resolvingSymlinksInPath("a/./b/"), "a/b");
  EXPECT_EQ(resolvingSymlinksInPath("/"), "/");
}

}  // namespace
