/*
 * Checks how the facts about a file's shared blocks are requested, decoded and turned into the
 * bytes its removal would free. Facts flow from read, which asks the system and decodes the
 * answer, to assess, which weighs them against the allocated size and the link count. The first
 * tests use made facts and made result buffers, and so cover answers that Linux does not give,
 * such as clone counts. The last two measure real files.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "SharingTestSupport.h"
#include "diskscan/BlockSharing.h"
#include "diskscan/FileStorage.h"
#include "platform/BlockMap.h"
#include "platform/Mounts.h"

namespace {
using DiskScanKit::BlockSharing;
using DiskScanKit::CloneStream;
using DiskScanKit::FileStorage;
using Sharing = DiskScanKit::DuplicateFile::Sharing;
using namespace SharingTests;

constexpr std::uint64_t sharesAll = 0x40, mayShare = 0x1, uncounted = Platform::BlockMap::uncountedBlocksFlag;

// More than one link makes a file hardLinked whatever else is known, though a clone keeps its
// stream. A clone needs the sharesAll flag, an id other than 0 and a count that is unknown or
// above 1. The private size is held between 0 and the allocated size: 99999 becomes 8192 and -5
// becomes 0. Flags that are known and show no sharing override a smaller private size, so 4096 of
// 8192 still counts as 8192.
TEST(BlockSharing, Assessment) {
  struct Case {
    const char* what;
    BlockSharing facts;
    std::int64_t allocated, links;
    Sharing sharing;
    std::int64_t unshared;
    std::optional<CloneStream> stream;
  };
  const std::int32_t device = -7;  // a device number whose top bit is set stays as it is
  const std::vector<Case> cases = {
      {"nothing known", {}, 8192, 1, Sharing::unshared(), 8192, {}},
      {"clone of three", {0, 42, sharesAll, 3}, 8192, 1, Sharing::clone(3), 0, CloneStream{{device, 42}, 3}},
      {"clone, count unknown", {0, 42, sharesAll, {}}, 8192, 1, Sharing::clone({}), 0, CloneStream{{device, 42}, {}}},
      {"clone id 0", {4096, 0, sharesAll, 3}, 8192, 1, Sharing::partial(), 4096, {}},
      {"clone count 1", {4096, 42, sharesAll, 1}, 8192, 1, Sharing::partial(), 4096, {}},
      {"clone count 0", {8192, 42, sharesAll, 0}, 8192, 1, Sharing::unshared(), 8192, {}},
      {"part shared", {4096, 42, mayShare, {}}, 8192, 1, Sharing::partial(), 4096, {}},
      {"private above allocated", {99999, 42, mayShare, {}}, 8192, 1, Sharing::unshared(), 8192, {}},
      {"negative private", {-5, 42, mayShare, {}}, 8192, 1, Sharing::partial(), 0, {}},
      {"flags without sharing", {4096, 42, 0, {}}, 8192, 1, Sharing::unshared(), 8192, {}},
      {"private size alone", {4096, {}, {}, {}}, 8192, 1, Sharing::partial(), 4096, {}},
      {"flags but no private size", {{}, 42, mayShare, {}}, 8192, 1, Sharing::unshared(), 8192, {}},
      {"hard-linked clone", {0, 42, sharesAll, 3}, 8192, 2, Sharing::hardLinked(2), 0, CloneStream{{device, 42}, 3}},
      {"hard-linked, part shared", {4096, 42, mayShare, {}}, 8192, 3, Sharing::hardLinked(3), 4096, {}},
      // Own blocks of a size no one tells: only the private size, which leaves them out, frees.
      {"own compressed", {4096, 42, uncounted, {}}, 131072, 1, Sharing::unshared(), 4096, {}},
      {"all compressed", {0, 42, uncounted, {}}, 131072, 1, Sharing::unshared(), 0, {}},
      {"compressed, part shared", {4096, 42, uncounted | mayShare, {}}, 131072, 1, Sharing::partial(), 4096, {}},
      {"compressed, two names", {4096, 42, uncounted, {}}, 131072, 2, Sharing::hardLinked(2), 4096, {}},
  };
  for (const Case& c : cases) {
    const BlockSharing::Assessment got = c.facts.assess(c.allocated, c.links, device);
    EXPECT_EQ(got.sharing, c.sharing) << c.what;
    EXPECT_EQ(got.unsharedBytes, c.unshared) << c.what;
    EXPECT_EQ(got.cloneStream, c.stream) << c.what;
    EXPECT_EQ(got.uncounted, c.facts.flags && (*c.facts.flags & uncounted)) << c.what;
  }
}

// The three requests, smaller ones only after EINVAL, over made result buffers.
TEST(BlockSharing, RequestCascade) {
  struct Case {
    const char* what;
    std::vector<int> failures;  // the answer to each request in turn; 0 fills the buffer
    std::vector<std::uint32_t> asked;
    BlockSharing facts;
  };
  // The count is the largest 32-bit value; it must come back as 4294967295, not as -1.
  const BlockSharing known{100, 42, sharesAll, 0xFFFFFFFFLL};
  // Each retry asks for less: 0x308 gives up the clone count, and 0x8 leaves the private size
  // alone. An error other than EINVAL ends the asking with nothing known.
  const std::vector<Case> cases = {
      {"all four known", {0}, {0x1308}, known},
      {"no clone count", {EINVAL, 0}, {0x1308, 0x308}, {100, 42, sharesAll, {}}},
      {"private size only", {EINVAL, EINVAL, 0}, {0x1308, 0x308, 0x8}, {100, {}, {}, {}}},
      {"none known", {EINVAL, EINVAL, EINVAL}, {0x1308, 0x308, 0x8}, {}},
      {"missing file, asked once", {ENOENT}, {0x1308}, {}},
      {"other error after EINVAL", {EINVAL, EACCES}, {0x1308, 0x308}, {}},
  };
  const auto fill = answering([&](const std::string&) { return known; });
  for (const Case& c : cases) {
    std::vector<std::uint32_t> asked;
    const BlockSharing facts = BlockSharing::read(
        "/x", [&](const std::string& path, std::uint32_t requested, unsigned char* buffer, std::size_t size) {
          EXPECT_EQ(size, 64u);
          // The number of requests so far picks the answer, so this must come before push_back. A
          // request beyond the list makes at throw.
          const int failure = c.failures.at(asked.size());
          asked.push_back(requested);
          return failure == 0 ? fill(path, requested, buffer, size) : failure;
        });
    EXPECT_EQ(asked, c.asked) << c.what;
    EXPECT_EQ(facts, c.facts) << c.what;
  }
}

TEST(BlockSharing, DecodingFollowsTheReturnedWordOnly) {
  alignas(8) unsigned char buffer[64] = {};
  // The word at offset 20 tells which values are present. They are packed from offset 24 with no
  // gap for absent ones: flags in bytes 24 to 31, the count in 32 to 35. Fixed offsets for each
  // value would misread this buffer.
  const std::uint32_t returned = 0x1200;  // flags and clone count; the values follow at once
  const std::uint64_t flags = sharesAll;
  const std::uint32_t count = 4;
  std::memcpy(buffer + 20, &returned, 4);
  std::memcpy(buffer + 24, &flags, 8);
  std::memcpy(buffer + 32, &count, 4);
  // Fills bytes 4 to 19 and so stops just short of the returned word at 20.
  std::memset(buffer + 4, 0xFF, 16);  // other attribute words say nothing about these values
  EXPECT_EQ(BlockSharing::decode(buffer), (BlockSharing{{}, {}, sharesAll, 4}));
}

TEST(BlockSharing, StorageOfFilesThatAreNotClones) {
  Testing::ScratchFolder scratch;
  const std::string plain = scratch / "plain";
  ASSERT_TRUE(writeData(plain, 10000));
  ASSERT_EQ(::link(plain.c_str(), (scratch / "second name").c_str()), 0);
  const std::int64_t allocated = allocatedBytes(plain);
  // Hard links play no part: the file is judged as if it had one name.
  EXPECT_EQ(FileStorage::read(plain, allocated, 3), (FileStorage{allocated, {}}));
  // When the file cannot be read, the allocated size handed in stands, with no clone.
  EXPECT_EQ(FileStorage::read(scratch / "missing", 4096, 3), (FileStorage{4096, {}}));
}

// The body reports by number: 0 is a pass, and every failing step returns a different value, which
// tells where it stopped.
TEST(BlockSharing, RealClonesAndAPartlySharedFile) {
  Testing::ScratchFolder scratch;
  EXPECT_CHILD_PASSES(onReflinkXfs(scratch, [](const std::string& xfs) {
    const std::string a = xfs + "/a", b = xfs + "/b", c = xfs + "/c", plain = xfs + "/plain";
    if (!writeData(a, 1 << 20) || !Testing::reflinkCopy(a, b) || !Testing::reflinkCopy(a, c)) return 1;
    if (!writeData(plain, 1 << 20)) return 2;
    struct stat status {};
    ::lstat(a.c_str(), &status);
    const std::int32_t device = Platform::Mounts::deviceNumber(status.st_dev);
    const std::int64_t allocated = allocatedBytes(a);

    const BlockSharing facts = BlockSharing::read(b);
    // Linux does not report how many files share the blocks.
    if (facts.privateBytes != 0 || !facts.cloneID || facts.cloneCount) return 10;
    // With the count unknown, b is still a clone and frees nothing alone, since a and c hold the
    // same blocks.
    const auto assessed = facts.assess(allocated, 1, device);
    if (assessed.sharing != Sharing::clone({}) || assessed.unsharedBytes != 0) return 11;
    if (assessed.cloneStream != (CloneStream{{device, *facts.cloneID}, {}})) return 12;
    if (BlockSharing::read(a).cloneID != facts.cloneID || BlockSharing::read(c).cloneID != facts.cloneID) return 13;
    if (FileStorage::read(a, allocated, device) != (FileStorage{0, FileStorage::Clone{device, *facts.cloneID, {}}}))
      return 14;

    // A hard-linked clone keeps its stream and frees nothing by itself.
    if (::link(a.c_str(), (xfs + "/a2").c_str()) != 0) return 20;
    // The link count is passed in by hand, as it is not among the facts that read returns.
    const auto linked = BlockSharing::read(a).assess(allocated, 2, device);
    if (linked.sharing != Sharing::hardLinked(2) || linked.unsharedBytes != 0 || !linked.cloneStream) return 21;

    // Overwriting a clone's first block gives it that block alone.
    if (!overwriteHead(c, 4096)) return 30;
    // The allocated size is measured again after the overwrite. One block of 4096 is now private
    // while the other 255 of the 1 MiB stay shared, hence partial. The id must change too, or c
    // would still be counted with a and b.
    const auto partial = BlockSharing::read(c).assess(allocatedBytes(c), 1, device);
    if (partial.sharing != Sharing::partial() || partial.unsharedBytes != 4096 || partial.cloneStream) return 31;
    if (BlockSharing::read(c).cloneID == facts.cloneID) return 32;

    if (FileStorage::read(plain, allocatedBytes(plain), device) != (FileStorage{allocatedBytes(plain), {}})) return 40;
    // A link is measured as itself, not as the clone it names.
    if (::symlink(a.c_str(), (xfs + "/link").c_str()) != 0) return 41;
    // Had read followed the link, it would bring back the id and flags of a, and a stream would
    // appear here.
    if (BlockSharing::read(xfs + "/link").assess(0, 1, device).cloneStream) return 42;
    return 0;
  }));
}

}  // namespace
