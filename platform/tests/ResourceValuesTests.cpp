/*
 * Checks what resourceValues tells of a folder, a plain file, a symbolic link and a missing path.
 * One folder is renamed between two clock readings, and its arrival date must fall between them.
 */
#include "platform/ResourceValues.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "testsupport/Scratch.h"

namespace Platform {
namespace {

TEST(ResourceValues, FolderFlagWithoutFollowingLinksAndTheArrivalDate) {
  Testing::ScratchFolder dir;
  const std::string folder = dir.folder("folder");
  const std::string file = dir.write("file", "x");
  ASSERT_EQ(::symlink(folder.c_str(), (dir / "link").c_str()), 0);
  const Date before = wallNow();
  ASSERT_EQ(::rename(folder.c_str(), (dir / "moved").c_str()), 0);
  const Date after = wallNow();

  const auto moved = resourceValues(dir / "moved");
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->isDirectory);
  ASSERT_TRUE(moved->addedToDirectoryDate);
  // The kernel stamps with its coarse clock, which may trail the wall clock by a tick.
  EXPECT_GE(*moved->addedToDirectoryDate, before - 1.0);
  EXPECT_LE(*moved->addedToDirectoryDate, after);

  EXPECT_FALSE(resourceValues(file)->isDirectory);
  // The link's target was renamed away above, so an answer can only come from the link itself.
  EXPECT_FALSE(resourceValues(dir / "link")->isDirectory);
  EXPECT_FALSE(resourceValues(dir / "missing"));
}

}  // namespace
}  // namespace Platform
