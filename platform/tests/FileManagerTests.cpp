#include "platform/FileManager.h"

#include <cerrno>
#include <algorithm>

#include <gtest/gtest.h>

#include "testsupport/Scratch.h"

namespace {

TEST(FileManager, ContentsOfDirectoryListsNamesOrFails) {
  Testing::ScratchFolder scratch;
  scratch.write("folder/one");
  scratch.folder("folder/two");
  auto listed = Platform::FileManager::defaultManager().contentsOfDirectory(scratch / "folder");
  ASSERT_TRUE(listed);
  auto names = listed.value();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"one", "two"}));

  EXPECT_EQ(Platform::FileManager::defaultManager().contentsOfDirectory(scratch / "folder/one").error(), ENOTDIR);
  EXPECT_EQ(Platform::FileManager::defaultManager().contentsOfDirectory(scratch / "missing").error(), ENOENT);
}

}  // namespace
