/*
 * Checks how a file's extents are summed up as private bytes, sharing flags and a map ID, and how
 * those are packed into an attribute buffer. The first tests feed hand-made extents to
 * `MapSummary` and `encode`, so they need no particular file system. The later ones call
 * `commonExtended` on real files: one on the scratch folder's file system, and one on a tmpfs
 * mounted in a child.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/BlockMap.h"
#include "testsupport/Child.h"
#include "testsupport/LoopFileSystem.h"
#include "testsupport/Scratch.h"

namespace {
using namespace Platform::BlockMap;

TEST(BlockMap, SummaryOfAnExtentMap) {
  struct Case {
    const char* what;
    std::vector<Extent> extents;
    std::int64_t privateBytes;
    std::uint64_t flags;
  };
  // An extent reads: offset in the file, place on the disk, length, shared, compressed. Private
  // bytes add up the lengths of extents neither shared nor compressed: 8192 + 4096 = 12288 in the
  // second case, and only 4096 once the first extent is shared.
  const std::vector<Case> cases = {
      {"no extents", {}, 0, 0},
      {"all private", {{0, 4096, 8192, false}, {8192, 65536, 4096, false}}, 12288, 0},
      {"all shared", {{0, 4096, 8192, true}, {8192, 65536, 4096, true}}, 0, sharesAllBlocksFlag | maySharesBlocksFlag},
      {"part shared", {{0, 4096, 8192, true}, {8192, 65536, 4096, false}}, 4096, maySharesBlocksFlag},
      // A compressed extent of its own is left out, and the flags say so; a shared one is shared.
      {"own compressed", {{0, 4096, 131072, false, true}, {131072, 8192, 4096, false}}, 4096, uncountedBlocksFlag},
      {"shared compressed", {{0, 4096, 131072, true, true}, {131072, 8192, 4096, false}}, 4096, maySharesBlocksFlag},
      {"all compressed, shared",
       {{0, 4096, 131072, true, true}},
       0,
       sharesAllBlocksFlag | maySharesBlocksFlag},
  };
  for (const Case& c : cases) {
    MapSummary summary;
    for (const Extent& e : c.extents) summary.add(e);
    EXPECT_EQ(summary.privateBytes(), c.privateBytes) << c.what;
    EXPECT_EQ(summary.flags(), c.flags) << c.what;
    // An ID of 0 is kept for a map without extents, so a map that has some must get another.
    EXPECT_EQ(summary.mapID() == 0, c.extents.empty()) << c.what;
  }
}

// Two maps may share an ID only when they agree in every extent: the same extents must give it
// again, while a missing one, or one with another offset or place, must change it.
TEST(BlockMap, TheMapIDNamesTheWholeMap) {
  const auto id = [](std::vector<Extent> extents) {
    MapSummary summary;
    for (const Extent& e : extents) summary.add(e);
    return summary.mapID();
  };
  const std::uint64_t base = id({{0, 4096, 8192, true}, {8192, 65536, 4096, true}});
  EXPECT_EQ(base, id({{0, 4096, 8192, true}, {8192, 65536, 4096, true}}));
  EXPECT_NE(base, id({{0, 4096, 8192, true}}));                             // a prefix of the map
  EXPECT_NE(base, id({{0, 4096, 8192, true}, {8192, 69632, 4096, true}}));  // another block
  EXPECT_NE(base, id({{0, 4096, 8192, true}, {12288, 65536, 4096, true}})); // another offset
}

// The flags bit is named first in the request, yet the private size comes first in the buffer: the
// order is that of the bits, not of the caller. The map ID was not asked for and takes no room.
TEST(BlockMap, EncodesOnlyTheRequestedValuesInBitOrder) {
  MapSummary summary;
  summary.add({0, 4096, 8192, false});
  summary.add({8192, 65536, 4096, true});
  unsigned char buffer[resultSize];
  encode(summary, extendedFlagsBit | privateSizeBit, buffer);
  std::uint32_t returned = 0, length = 0;
  std::uint64_t first = 0, second = 0;
  // The total length stands at byte 0, the mask of returned values at byte 20, and the values
  // follow from byte 24, 8 bytes each. Two values therefore end at 24 + 2 * 8 = 40.
  std::memcpy(&length, buffer, 4);
  std::memcpy(&returned, buffer + 20, 4);
  std::memcpy(&first, buffer + 24, 8);
  std::memcpy(&second, buffer + 32, 8);
  EXPECT_EQ(returned, extendedFlagsBit | privateSizeBit);
  EXPECT_EQ(length, 40u);
  EXPECT_EQ(first, 8192u);
  EXPECT_EQ(second, maySharesBlocksFlag);
}

TEST(BlockMap, AnswersOfTheLiveCall) {
  Testing::ScratchFolder scratch;
  const std::string file = scratch.write("file", std::string(10000, 'x'));
  ASSERT_EQ(::symlink(file.c_str(), (scratch / "link").c_str()), 0);
  unsigned char buffer[resultSize];
  const std::uint32_t all = privateSizeBit | cloneIDBit | extendedFlagsBit;

  // One attribute that cannot be answered refuses the whole request, even though the other three
  // could be.
  EXPECT_EQ(commonExtended(file, all | cloneCountBit, buffer, sizeof buffer), EINVAL);
  // A buffer one byte under `resultSize` is refused rather than filled in part.
  EXPECT_EQ(commonExtended(file, all, buffer, sizeof buffer - 1), ERANGE);
  EXPECT_EQ(commonExtended(scratch / "missing", all, buffer, sizeof buffer), ENOENT);

  // The scratch base's file system has FIEMAP (CI runs on ext4): nothing shared.
  ASSERT_EQ(commonExtended(file, all, buffer, sizeof buffer), 0);
  // All three values were asked for, so they follow in bit order: private size, clone ID, flags.
  std::uint64_t values[3];
  std::memcpy(values, buffer + 24, sizeof values);
  // 10,000 bytes need two full blocks and part of a third, and whole blocks count: 3 * 4096 =
  // 12288.
  EXPECT_EQ(values[0], 12288u) << "three 4 KiB blocks";
  EXPECT_NE(values[1], 0u);
  EXPECT_EQ(values[2], 0u);

  // A link is read as itself: it has no blocks of its own here, whatever its target holds.
  struct stat link {};
  ASSERT_EQ(::lstat((scratch / "link").c_str(), &link), 0);
  ASSERT_EQ(commonExtended(scratch / "link", all, buffer, sizeof buffer), 0);
  std::memcpy(values, buffer + 24, sizeof values);
  // `st_blocks` counts units of 512 bytes whatever the file system's block size. Taking the
  // expected size from `lstat` keeps the check on the link and not its target.
  EXPECT_EQ(values[0], static_cast<std::uint64_t>(link.st_blocks) * 512);
  EXPECT_EQ(values[1], 0u);
}

TEST(BlockMap, AFileSystemWithoutExtentMapsKnowsNoneOfTheAttributes) {
  if (!Testing::canUseMountNamespaces()) GTEST_SKIP() << "mount namespaces are refused here";
  Testing::ScratchFolder scratch;
  const std::string disk = scratch.folder("disk");
  // Statuses 10 and 11 mean the set-up failed, 20 that the call gave another answer than EINVAL.
  const int status = Testing::inChild([&] {
    if (!Testing::enterPrivateMountNamespace() || !Testing::mountTmpfs(disk)) return 10;
    FILE* f = std::fopen((disk + "/file").c_str(), "w");
    if (!f) return 11;
    std::fputs("data", f);
    std::fclose(f);
    unsigned char buffer[resultSize];
    return commonExtended(disk + "/file", privateSizeBit, buffer, sizeof buffer) == EINVAL ? 0 : 20;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
