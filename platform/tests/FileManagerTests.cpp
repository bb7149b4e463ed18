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
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(listed));
  auto names = std::get<std::vector<std::string>>(listed);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"one", "two"}));

  EXPECT_EQ(std::get<int>(Platform::FileManager::defaultManager().contentsOfDirectory(scratch / "folder/one")), ENOTDIR);
  EXPECT_EQ(std::get<int>(Platform::FileManager::defaultManager().contentsOfDirectory(scratch / "missing")), ENOENT);
}

}  // namespace
