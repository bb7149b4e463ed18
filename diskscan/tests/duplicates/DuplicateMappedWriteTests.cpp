// A write through a shared mapping to a page that is already dirty moves none of the
// file's times. Each case dirties a page of X through a real mapping first, so that a
// later write there would go unseen, and rewrites it while X is read or after: the
// finder writes X's pages back before it reads it, so that write moves X's times and X
// leaves its group, or, on a file system that never writes pages back, it marks X and
// the recheck reads it again whatever its times say.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>

#include "DuplicateTestSupport.h"
#include "diskscan/DuplicateFinder.h"
#include "testsupport/Child.h"
#include "testsupport/LoopFileSystem.h"
#include "testsupport/Scratch.h"
#include "testsupport/Watchdog.h"

namespace {
using namespace DiskScanKit;
using DuplicateTests::pathsOf;
using Phase = DuplicateScanProgress::Phase;

constexpr std::size_t mebibyte = std::size_t{1} << 20;  // the chunk of a full read
constexpr std::size_t largeBytes = 3 * mebibyte + 5;      // read whole in four chunks

// A file mapped shared for reading and writing.
class MappedFile {
 public:
  MappedFile(const std::string& path, std::size_t size)
      : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)), size_(size) {
    if (fd_ >= 0) map_ = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  }
  ~MappedFile() {
    if (map_ != MAP_FAILED) ::munmap(map_, size_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool valid() const { return map_ != MAP_FAILED; }
  /// Stores `byte` at `offset`, or the byte already there: a store all the same, which
  /// dirties the page.
  void write(std::size_t offset, std::optional<char> byte = std::nullopt) {
    volatile char* bytes = static_cast<volatile char*>(map_);
    bytes[offset] = byte ? *byte : bytes[offset];
  }

 private:
  int fd_;
  std::size_t size_;
  void* map_ = MAP_FAILED;
};

bool allMayHideMappedWrites(const DuplicateReport& report) {
  for (const DuplicateGroup& group : report.groups)
    for (const DuplicateFile& file : group.files())
      if (!file.mayHideMappedWrites) return false;
  return !report.groups.empty();
}

// X and Y, equal and large; X's page at `offset` dirtied through a mapping already. The
// read of X passes a hook after each chunk: after the chunk that holds `offset`, that
// byte is rewritten through the mapping, behind the read.
class DuplicateMappedWriteDuringRead : public testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    DuplicateTests::writeFile(x, largeBytes, 'a');
    DuplicateTests::writeFile(y, largeBytes, 'a');
    ASSERT_TRUE(mapped.emplace(x, largeBytes).valid());
  }

  // Called after each chunk of X's read, the first call of the read coming before it, and
  // `before` calls before the read: rewrites the chunk at the offset once it is read.
  void passChunk(std::size_t before) {
    if (++calls == before + 2 + GetParam() / mebibyte) {
      mapped->write(GetParam(), '#');
      rewritten = true;
    }
  }

  Testing::Watchdog watchdog{120};
  Testing::ScratchFolder scratch;
  const std::string x = scratch / "x", y = scratch / "y";
  std::optional<MappedFile> mapped;
  std::atomic<std::size_t> calls = 0;
  std::atomic<bool> rewritten = false;
};

// The recheck reads X again, its times having moved with the first write; the rewrite
// during that read must be seen.
TEST_P(DuplicateMappedWriteDuringRead, TheRecheckSeesAWriteDuringItsRead) {
  const DuplicateFinder finder(1, 4096, 2, "/");
  const DuplicateReport found = finder.find({x, y}, scratch.path(), {}, {});
  ASSERT_EQ(pathsOf(found), (std::vector<std::set<std::string>>{{x, y}}));
  mapped->write(GetParam());

  // The recheck asks once for each file it looks at, then as it reads.
  const DuplicateFinder::Recheck recheck = finder.recheck(found, [&] {
    passChunk(2);
    return false;
  });
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(recheck.reread, std::vector<std::string>{x});
  EXPECT_TRUE(recheck.report.groups.empty());
  EXPECT_EQ(recheck.dropped, (std::vector<DuplicateFinder::Dropped>{{x, 0}}));
}

// The search reads X in full (its samples match Y's) while the rewrite comes.
TEST_P(DuplicateMappedWriteDuringRead, TheSearchSeesAWriteDuringItsRead) {
  mapped->write(GetParam());
  const DuplicateFinder finder(1, 4096, 1, "/");
  std::atomic<bool> hashing = false;
  const DuplicateReport found = finder.find(
      {x, y}, scratch.path(), [&](const DuplicateScanProgress& p) { hashing = hashing || p.phase == Phase::hashing; },
      [&] {
        if (hashing) passChunk(0);
        return false;
      });
  ASSERT_TRUE(rewritten);
  EXPECT_TRUE(found.groups.empty());
  EXPECT_EQ(found.unreadable, 1);
}

INSTANTIATE_TEST_SUITE_P(Offsets, DuplicateMappedWriteDuringRead, testing::Values(0, mebibyte, 2 * mebibyte));

// On tmpfs nothing is ever written back: after a mapping's first write, however long
// ago, no write through it moves the times. Every member is marked, the recheck reads
// every one again and keeps the marks of those it keeps. In a child, in a private mount
// namespace.
TEST(DuplicateMappedWrites, OnTmpfsEveryMemberIsReadAgain) {
  Testing::ScratchFolder scratch;
  const std::string point = scratch / "memory";
  ASSERT_EQ(::mkdir(point.c_str(), 0755), 0);
  enum : int { refused = 10, notFound, notMarked, notRead, notDropped, unmarked };
  const int status = Testing::inChild([&] {
    Testing::Watchdog watchdog{120};  // here: ThreadSanitizer starts no thread in a child forked from threads
    if (!Testing::enterPrivateMountNamespace() || !Testing::mountTmpfs(point)) return int{refused};
    const std::string a = point + "/a", b = point + "/b", c = point + "/c";
    for (const std::string& path : {a, b, c})
      if (!DuplicateTests::writeContents(path, 8192, 'a')) return int{notFound};
    MappedFile mapped(a, 8192);
    if (!mapped.valid()) return int{notFound};
    mapped.write(100);  // the first write, long before the search as far as it can tell
    const DuplicateFinder finder(1, 4096, 2, "/");
    const DuplicateReport found = finder.find({a, b, c}, point, {}, {});
    if (pathsOf(found) != std::vector<std::set<std::string>>{{a, b, c}}) return int{notFound};
    if (!allMayHideMappedWrites(found)) return int{notMarked};
    mapped.write(100, '#');  // unseen in a's times

    const DuplicateFinder::Recheck recheck = finder.recheck(found, {});
    if (std::set<std::string>(recheck.reread.begin(), recheck.reread.end()) != std::set<std::string>{a, b, c})
      return int{notRead};
    if (pathsOf(recheck.report) != std::vector<std::set<std::string>>{{b, c}}) return int{notDropped};
    return allMayHideMappedWrites(recheck.report) ? 0 : int{unmarked};
  });
  if (status == refused) GTEST_SKIP() << "mount namespaces are refused here";
  EXPECT_EQ(status, 0) << "11: not found, 12: not marked, 13: not all read again, 14: a kept, 15: marks lost";
}

// Where pages are written back, nothing is marked, and an unchanged report is read again
// in no part.
TEST(DuplicateMappedWrites, WhereWritesShowNothingIsMarked) {
  Testing::ScratchFolder scratch;
  const std::string a = scratch / "a", b = scratch / "b";
  DuplicateTests::writeFile(a, 8192, 'a');
  DuplicateTests::writeFile(b, 8192, 'a');
  MappedFile mapped(a, 8192);
  ASSERT_TRUE(mapped.valid());
  mapped.write(100);
  const DuplicateFinder finder(1, 4096, 2, "/");
  const DuplicateReport found = finder.find({a, b}, scratch.path(), {}, {});
  ASSERT_EQ(found.groups.size(), 1u);
  for (const DuplicateFile& file : found.groups[0].files()) EXPECT_FALSE(file.mayHideMappedWrites) << file.path;
  EXPECT_TRUE(finder.recheck(found, {}).reread.empty());
  mapped.write(100, '#');  // its page was written back by the search: this write shows
  const DuplicateFinder::Recheck recheck = finder.recheck(found, {});
  EXPECT_EQ(recheck.reread, std::vector<std::string>{a});
  EXPECT_TRUE(recheck.report.groups.empty());
}

}  // namespace
