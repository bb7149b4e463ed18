// What is kept of the tree's folders' listings: bound to the very folder and children it
// was listed with, and reclaimed once the folders it describes have left the tree.
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "diskscan/FileNode.h"
#include "tree/ListedIDs.h"

namespace {

using namespace DiskScanKit;
using Ptr = FileNode::Ptr;

Ptr folderWithFiles(const std::string& name, const Ptr& parent, int files) {
  auto folder = std::make_shared<FileNode>(name, true, parent);
  FileNode::Children children;
  for (int at = 0; at < files; ++at) children.push_back(std::make_shared<FileNode>("f" + std::to_string(at), false, folder));
  folder->setChildren(std::move(children));
  return folder;
}

// What `folder` is known to list: every file a node, inode 100 + its place.
void keepAll(ListedIDs& listed, const FileNode& folder) {
  std::vector<std::uint64_t> run{7, 8};
  const std::size_t files = folder.children().size();
  for (std::uint32_t at = 0; at < files; ++at) run.push_back(100 + at);
  for (std::uint32_t at = 0; at < files; ++at) ListedIDs::addPlace(run, at, at);
  listed.keep(folder, 1, run, 2, files);
}

TEST(ListedIDs, KnowsAFolderOnlyWithTheChildrenItWasListedWith) {
  ListedIDs listed;
  const Ptr folder = folderWithFiles("d", nullptr, 3);
  keepAll(listed, *folder);
  const std::optional<ListedIDs::Kept> kept = listed.find(*folder);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->device(), 1u);
  EXPECT_EQ(std::vector<std::uint64_t>(kept->folded().begin(), kept->folded().end()), (std::vector<std::uint64_t>{7, 8}));
  ASSERT_EQ(kept->inodes().size(), 3u);
  EXPECT_EQ(kept->inodes()[2], 102u);
  EXPECT_EQ(kept->node(2), folder->children()[2]);

  // Children reordered or one more: not known.
  FileNode::Children swapped = folder->children();
  std::swap(swapped[0], swapped[1]);
  folder->setChildren(swapped);
  EXPECT_FALSE(listed.find(*folder));
  std::swap(swapped[0], swapped[1]);
  folder->setChildren(swapped);
  EXPECT_TRUE(listed.find(*folder));
  listed.forget(*folder);
  EXPECT_FALSE(listed.find(*folder));
}

TEST(ListedIDs, ANewFolderAtAFreedOnesAddressIsNotKnown) {
  ListedIDs listed;
  Ptr folder = std::make_shared<FileNode>("d", true);
  keepAll(listed, *folder);
  const FileNode* address = folder.get();
  folder.reset();
  // Allocations of one size reuse the address freed last.
  std::vector<Ptr> made;
  for (int at = 0; at < 64 && (made.empty() || made.back().get() != address); ++at) {
    made.push_back(std::make_shared<FileNode>("d", true));
  }
  // An allocator that holds freed memory back (a sanitizer's) never gives it again.
  if (made.back().get() != address) GTEST_SKIP() << "no folder took the freed address";
  EXPECT_FALSE(listed.find(*made.back()));
}

TEST(ListedIDs, ReclaimsWhatFoldersThatLeftTheTreeHeld) {
  ListedIDs listed;
  const Ptr top = std::make_shared<FileNode>("", true);
  FileNode::Children stay;
  for (int at = 0; at < 100; ++at) stay.push_back(folderWithFiles("s" + std::to_string(at), top, 10));
  top->setChildren(stay);
  for (const Ptr& folder : stay) keepAll(listed, *folder);
  const std::size_t settled = listed.bytes();

  // Rounds of folders that arrive and are known, then leave the tree and are freed.
  for (int round = 0; round < 20; ++round) {
    FileNode::Children children = stay;
    for (int at = 0; at < 100; ++at) {
      children.push_back(folderWithFiles("n" + std::to_string(at), top, 10));
      keepAll(listed, *children.back());
    }
    top->setChildren(children);
    top->setChildren(stay);
    listed.tidy(*top);
  }
  EXPECT_LE(listed.bytes(), 3 * settled);
  for (const Ptr& folder : stay) EXPECT_TRUE(listed.find(*folder));
  EXPECT_LE(listed.folders(), 2 * stay.size());
}

// Runs of every size, from none to longer than any block the pool has grown by, kept
// one after another as updates do, read back after growth and after a tidy.
TEST(ListedIDs, KeepsEveryRunWhole) {
  ListedIDs listed;
  const Ptr top = std::make_shared<FileNode>("", true);
  FileNode::Children folders;
  for (const int files : {0, 1, 3, 300, 2, 5000, 1, 0, 40, 9000, 7}) {
    for (int copy = 0; copy < 30; ++copy) {
      folders.push_back(folderWithFiles("d" + std::to_string(folders.size()), top, files));
      keepAll(listed, *folders.back());
    }
  }
  const auto expectKnown = [&listed](const FileNode& folder) {
    const std::optional<ListedIDs::Kept> kept = listed.find(folder);
    ASSERT_TRUE(kept);
    EXPECT_EQ(std::vector<std::uint64_t>(kept->folded().begin(), kept->folded().end()), (std::vector<std::uint64_t>{7, 8}));
    ASSERT_EQ(kept->inodes().size(), folder.children().size());
    for (std::size_t at = 0; at < kept->inodes().size(); ++at) {
      EXPECT_EQ(kept->inodes()[at], 100 + at);
      EXPECT_EQ(kept->node(at), folder.children()[at]);
    }
  };
  for (const Ptr& folder : folders) expectKnown(*folder);

  // Every other folder leaves; the rest are moved together by a tidy.
  FileNode::Children stay;
  for (std::size_t at = 0; at < folders.size(); at += 2) stay.push_back(folders[at]);
  top->setChildren(stay);
  for (std::size_t at = 1; at < folders.size(); at += 2) listed.forgetAll(*folders[at]);
  listed.tidy(*top);
  for (const Ptr& folder : stay) expectKnown(*folder);
  for (std::size_t at = 1; at < folders.size(); at += 2) EXPECT_FALSE(listed.find(*folders[at]));
}

TEST(ListedIDs, FoldersThatLeftGiveTheirRecordsToThoseThatArrive) {
  ListedIDs listed;
  const Ptr top = std::make_shared<FileNode>("", true);
  const Ptr gone = folderWithFiles("gone", top, 2);
  gone->setChildren({gone->children()[0], gone->children()[1], folderWithFiles("inner", gone, 2)});
  keepAll(listed, *gone);
  keepAll(listed, *gone->children()[2]);
  ASSERT_EQ(listed.folders(), 2u);
  const std::size_t bytes = listed.bytes();

  listed.forgetAll(*gone);
  EXPECT_EQ(listed.folders(), 0u);
  EXPECT_FALSE(listed.find(*gone));
  const Ptr arrived = folderWithFiles("arrived", top, 2);
  keepAll(listed, *arrived);
  EXPECT_TRUE(listed.find(*arrived));
  EXPECT_EQ(listed.folders(), 1u);
  EXPECT_LE(listed.bytes(), bytes + 256 * sizeof(std::uint64_t));  // at most a block more
}

}  // namespace
