/*
 * Tests listing, trashing and moving through the default FileManager. Listing and trashing give a
 * value or an errno value, while moveItem returns the errno value itself, with 0 for success.
 * Trashing moves an item into .Trash under the given home, makes that folder if needed and picks a
 * new name on a clash. An item that cannot be moved stays where it was.
 */
#include "platform/FileManager.h"

#include <algorithm>
#include <cerrno>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <set>

#include "platform/FileIO.h"
#include "testsupport/Child.h"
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

TEST(FileManager, TrashItemKeepsTheNameAndGivesAClashATimeSuffix) {
  Testing::ScratchFolder scratch;
  const auto& files = Platform::FileManager::defaultManager();
  const std::string home = scratch.folder("home");
  const std::string first = scratch.write("a/Report.final.pdf", "one");
  EXPECT_EQ(files.trashItem(first, home).value(), home + "/.Trash/Report.final.pdf");
  struct stat trash;
  ASSERT_EQ(::lstat((home + "/.Trash").c_str(), &trash), 0);
  // The mask keeps the set-id and sticky bits in the comparison, so the new folder must be open to
  // its owner and carry nothing else.
  EXPECT_EQ(trash.st_mode & 07777, 0700u);

  // Each clash gets its own suffix before the extension, and nothing is replaced.
  const std::regex stamped(R"(Report\.final \d{2}-\d{2}-\d{2}-\d{3}\.pdf)");
  // A set drops duplicates, so a size of 2 shows that two clashes in quick succession still got
  // different names.
  std::set<std::string> names;
  for (const char* contents : {"two", "three"}) {
    // The previous move took the file away, so the same path can be written again with new
    // contents.
    const std::string again = scratch.write("a/Report.final.pdf", contents);
    const std::string moved = files.trashItem(again, home).value();
    const std::string name = moved.substr(moved.rfind('/') + 1);
    EXPECT_TRUE(std::regex_match(name, stamped)) << name;
    EXPECT_EQ(Platform::readWholeFile(moved).value(), contents);
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 2u);
  EXPECT_EQ(Platform::readWholeFile(home + "/.Trash/Report.final.pdf").value(), "one");
  // A name without an extension takes the suffix at its end, and folders clash just as files do.
  const std::string folder = scratch.folder("a/Notes");
  scratch.folder("home/.Trash/Notes");
  const std::string moved = files.trashItem(folder, home).value();
  EXPECT_TRUE(std::regex_match(moved.substr(moved.rfind('/') + 1), std::regex(R"(Notes \d{2}-\d{2}-\d{2}-\d{3})")));

  EXPECT_EQ(files.trashItem(scratch / "a/missing", home).error(), ENOENT);
  // A plain file sits where the trash folder belongs, so trashing must fail and leave a/x in
  // place.
  scratch.write("file-home/.Trash", "not a folder");
  EXPECT_EQ(files.trashItem(scratch.write("a/x"), scratch / "file-home").error(), ENOTDIR);
  EXPECT_EQ(::access((scratch / "a/x").c_str(), F_OK), 0);
}

TEST(FileManager, MovesNeverReplaceAndNeverCrossDevices) {
  Testing::ScratchFolder scratch;
  const auto& files = Platform::FileManager::defaultManager();
  const std::string from = scratch.write("from", "mine");
  const std::string to = scratch.write("to", "theirs");
  EXPECT_EQ(files.moveItem(from, to), EEXIST);
  EXPECT_EQ(Platform::readWholeFile(to).value(), "theirs");
  EXPECT_EQ(files.moveItem(from, scratch / "moved"), 0);
  EXPECT_TRUE(files.fileExists(scratch / "moved"));
  EXPECT_FALSE(files.fileExists(from));

  if (!Testing::canUseMountNamespaces()) GTEST_SKIP() << "mount namespaces are refused here";
  const std::string other = scratch.folder("other");
  const std::string item = scratch.write("home/item", "x");
  // The mount happens in a child with a private mount namespace, so it ends with the child and
  // does not show outside. Results from 10 up mean that the scene could not be set, while 1 to 4
  // name the failed check: 2 means that the refused trashing lost the file.
  EXPECT_EQ(Testing::inChild([&] {
              if (!Testing::enterPrivateMountNamespace()) return 10;
              if (::mount("tmpfs", other.c_str(), "tmpfs", 0, "size=1m") != 0) return 11;
              const std::string away = other + "/away";
              // Creates an empty file in one step: if open fails, close gets -1 and fails too.
              if (::close(::open(away.c_str(), O_CREAT | O_WRONLY, 0600)) != 0) return 12;
              // The tmpfs is a different file system from the home, where a rename cannot reach.
              // The caller gets EXDEV and no copy is made in its place.
              if (files.trashItem(away, scratch / "home").error() != EXDEV) return 1;
              if (::access(away.c_str(), F_OK) != 0) return 2;
              if (files.moveItem(item, other + "/item") != EXDEV) return 3;
              return ::access(item.c_str(), F_OK) == 0 ? 0 : 4;
            }),
            0);
}

}  // namespace
