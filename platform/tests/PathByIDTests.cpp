#include "platform/PathByID.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/FileDescriptor.h"
#include "testsupport/Scratch.h"

namespace {

using Platform::PathByID::Name;

struct stat statusOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

std::vector<std::string> namesOf(const std::vector<Name>& found) {
  std::vector<std::string> names;
  for (const Name& name : found) names.push_back(name.name);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PathByID, NothingIsFoundUnlessALookupIsInstalled) {
  EXPECT_FALSE(Platform::PathByID::path(1, 2));
  Platform::PathByID::setLookup([](std::uint64_t, std::uint64_t inode) -> std::optional<std::string> {
    if (inode != 2) return std::nullopt;
    return std::string("/a/b\0tail", 9);
  });
  EXPECT_EQ(Platform::PathByID::path(1, 2), "/a/b");
  EXPECT_FALSE(Platform::PathByID::path(1, 3));
  Platform::PathByID::setLookup({});
  EXPECT_FALSE(Platform::PathByID::path(1, 2));
}

// The live updates rely on a folder's listing numbering each file as its status does.
TEST(PathByID, NamesInAFolderComeFromItsListing) {
  Testing::ScratchFolder scratch;
  const std::string file = scratch.write("in/file", "x");
  ASSERT_EQ(::link(file.c_str(), (scratch / "in/second").c_str()), 0);
  ASSERT_EQ(::link(file.c_str(), (scratch / "elsewhere").c_str()), 0);
  ASSERT_EQ(::symlink(file.c_str(), (scratch / "in/link").c_str()), 0);
  scratch.folder("in/sub");
  // Enough other entries to take several listing calls.
  for (int i = 0; i < 2000; ++i) scratch.write("in/other-with-a-longer-name-" + std::to_string(i));
  const struct stat status = statusOf(file);

  const Platform::FileDescriptor folder(::open((scratch / "in").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());
  const std::vector<Name> found = Platform::PathByID::namesIn(folder.get(), {status.st_ino});
  EXPECT_EQ(namesOf(found), (std::vector<std::string>{"file", "second"}));
  for (const Name& name : found) {
    EXPECT_EQ(name.device, status.st_dev);
    EXPECT_EQ(name.inode, status.st_ino);
  }

  // A folder is never given, even asked for by its number; nothing is asked, nothing read.
  const Platform::FileDescriptor again(::open((scratch / "in").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(Platform::PathByID::namesIn(again.get(), {statusOf(scratch / "in/sub").st_ino}).empty());
  EXPECT_TRUE(Platform::PathByID::namesIn(again.get(), {}).empty());
}

}  // namespace
