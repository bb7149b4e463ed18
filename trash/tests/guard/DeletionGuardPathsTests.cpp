/*
 * Pins down the path arithmetic that the guard builds on. Normalising and the test for lying under
 * a root are checked as tables of text, while the physical and real paths are checked against
 * links in a scratch folder. The key difference is how far links are followed: in the parent only,
 * or in the last component as well.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "testsupport/Scratch.h"
#include "trash/DeletionGuard.h"

namespace {
using namespace TrashKit::DeletionGuard;

// Dots and doubled slashes are resolved first and the "/private" prefix is added afterwards, so
// "/x/../var" becomes "/var" and then "/private/var". The prefix is for absolute paths whose first
// component is exactly "var", "etc" or "tmp": "/Var/x", "/variable/x" and "var/x" stay as they
// are.
TEST(DeletionGuardPaths, Normalize) {
  const std::pair<const char*, const char*> rows[] = {
      {"/", "/"},
      {"", ""},
      {"/var/log/../tmp//x/.", "/private/var/tmp/x"},
      {"/etc", "/private/etc"},
      {"/tmp/", "/private/tmp"},
      {"/private/etc", "/private/etc"},
      {"/../x", "/x"},
      {"a/../../b", "../b"},
      {"../../a", "../../a"},
      {"a/..", ""},
      {"/Var/x", "/Var/x"},
      {"/variable/x", "/variable/x"},
      {"/x/../var", "/private/var"},
      {"//Users///a/./b/", "/Users/a/b"},
      {"var/x", "var/x"},
  };
  for (const auto& [in, out] : rows) {
    EXPECT_EQ(normalize(in), out) << in;
    EXPECT_EQ(normalize(normalize(in)), out) << "idempotent: " << in;
  }
}

// Whole components are compared, so "/a/bc" is not under "/a/b". A path is under itself, but a
// root written with a closing slash covers only what lies below it.
TEST(DeletionGuardPaths, IsUnder) {
  struct Row {
    const char* path;
    const char* root;
    bool under;
  } rows[] = {
      {"/a/bc", "/a/b", false}, {"/a/b", "/a/b", true},   {"/a/b", "/a/b/", false},
      {"/a/b/c", "/a/b/", true}, {"/a/b/c", "/a/b", true}, {"/anything", "/", true},
      {"/", "/", true},          {"/a", "/a/b", false},    {"/Users/ab", "/Users/a", false},
  };
  for (const Row& r : rows) EXPECT_EQ(isUnder(r.path, r.root), r.under) << r.path << " under " << r.root;
}

TEST(DeletionGuardPaths, PhysicalPathResolvesOnlyTheParent) {
  Testing::ScratchFolder dir;
  const std::string target = dir.folder("target");
  dir.write("target/item", "x");
  ASSERT_EQ(::symlink(target.c_str(), (dir / "linkdir").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "target/item").c_str(), (dir / "itemlink").c_str()), 0);

  EXPECT_EQ(physicalPath(dir / "linkdir/item"), dir / "target/item");
  // The last component need not exist, because only the parent is resolved; with a missing parent
  // the answer is nullopt.
  EXPECT_EQ(physicalPath(dir / "linkdir/not-there-yet"), dir / "target/not-there-yet");
  // A link as the last component stays a link, so a caller acts on the link and not on what it
  // points to.
  EXPECT_EQ(physicalPath(dir / "itemlink"), dir / "itemlink");
  EXPECT_EQ(physicalPath(dir / "linkdir/../target/./item"), dir / "target/item");
  EXPECT_EQ(physicalPath(dir / "missing/item"), std::nullopt);
  EXPECT_EQ(physicalPath("/"), std::nullopt);
  EXPECT_EQ(physicalPath(""), std::nullopt);
  EXPECT_EQ(physicalPath("/etc"), "/private/etc");

  // Here the last component is followed too, so it has to exist.
  EXPECT_EQ(realPath(dir / "itemlink"), dir / "target/item");
  EXPECT_EQ(realPath(dir / "missing"), std::nullopt);
}

}  // namespace
