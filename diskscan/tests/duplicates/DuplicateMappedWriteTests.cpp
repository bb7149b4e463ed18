// A write through a shared mapping whose page is already dirty moves none of the file's
// times: a file whose status changed shortly before it was read may change unseen
// afterwards. Each case writes once through a real mapping (the page turns dirty, the
// times move), lets the search read the file, and writes again (no time moves). The
// writeback window and the clock are the test's, so nothing waits for the kernel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <set>

#include "DuplicateTestSupport.h"
#include "diskscan/DuplicateFinder.h"
#include "testsupport/Scratch.h"
#include "testsupport/Watchdog.h"

namespace {
using namespace DiskScanKit;
using Phase = DuplicateScanProgress::Phase;

constexpr std::int64_t sampleBytes = 4096;
constexpr std::size_t fileBytes = 2 * sampleBytes;  // read whole when sampled
constexpr std::size_t written = 100;                // the byte written through the mapping

// A file mapped shared for reading and writing.
class MappedFile {
 public:
  explicit MappedFile(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {
    if (fd_ >= 0) map_ = ::mmap(nullptr, fileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  }
  ~MappedFile() {
    if (map_ != MAP_FAILED) ::munmap(map_, fileBytes);
    if (fd_ >= 0) ::close(fd_);
  }
  bool valid() const { return map_ != MAP_FAILED; }
  /// Stores `byte` at `offset`, or the byte already there: a store all the same.
  void write(std::size_t offset, std::optional<char> byte = std::nullopt) {
    volatile char* bytes = static_cast<volatile char*>(map_);
    bytes[offset] = byte ? *byte : bytes[offset];
  }

 private:
  int fd_;
  void* map_ = MAP_FAILED;
};

using DuplicateTests::pathsOf;

bool anyMayHideMappedWrites(const DuplicateReport& report) {
  for (const DuplicateGroup& group : report.groups)
    for (const DuplicateFile& file : group.files())
      if (file.mayHideMappedWrites) return true;
  return false;
}

// Three equal files, a of them mapped and written once already; a finder whose writeback
// window is a minute by a clock that the test moves past it.
class DuplicateMappedWrites : public testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& path : {a, b, c}) DuplicateTests::writeFile(path, fileBytes, 'a');
    ASSERT_TRUE(mapped.emplace(a).valid());
    mapped->write(written);
    finder.writeback = {60.0, [this] { return Platform::wallNow() + ahead.load(); }};
  }

  Testing::Watchdog watchdog{120};
  Testing::ScratchFolder scratch;
  const std::string a = scratch / "a", b = scratch / "b", c = scratch / "c";
  std::optional<MappedFile> mapped;
  std::atomic<double> ahead = 0;  // seconds the clock is ahead of the system's
  DuplicateFinder finder{1, sampleBytes, 2, "/"};
};

// a changes after the search read it, once every file is sampled. By the end of the run
// the window has passed: the files that changed within it are read a second time, and a
// leaves its group; b and c are confirmed for good.
TEST_F(DuplicateMappedWrites, TheSearchReadsAgainWhatMayHaveChangedUnseen) {
  bool changed = false;
  const auto progress = [&](const DuplicateScanProgress& p) {
    if (p.phase != Phase::sampling || p.filesDone != p.filesTotal || changed) return;
    mapped->write(written, '#');
    ahead = 120;
    changed = true;
  };
  const DuplicateReport report = finder.find({a, b, c}, scratch.path(), progress, {});
  ASSERT_TRUE(changed);
  EXPECT_EQ(pathsOf(report), (std::vector<std::set<std::string>>{{b, c}}));
  EXPECT_EQ(report.unreadable, 1);
  EXPECT_FALSE(anyMayHideMappedWrites(report));
}

// The run ends within the window: its files are marked, and a changes after the report.
// The recheck reads every marked file whatever its times say: a leaves, b and c stay,
// still marked while the window lasts. Once it has passed, a recheck reads them once
// more and the next reads nothing.
TEST_F(DuplicateMappedWrites, TheRecheckReadsAgainWhatMayHaveChangedUnseen) {
  const DuplicateReport found = finder.find({a, b, c}, scratch.path(), {}, {});
  ASSERT_EQ(pathsOf(found), (std::vector<std::set<std::string>>{{a, b, c}}));
  for (const DuplicateFile& file : found.groups[0].files()) EXPECT_TRUE(file.mayHideMappedWrites) << file.path;
  mapped->write(written, '#');

  const DuplicateFinder::Recheck within = finder.recheck(found, {});
  EXPECT_EQ(pathsOf(within.report), (std::vector<std::set<std::string>>{{b, c}}));
  EXPECT_EQ(within.dropped, (std::vector<DuplicateFinder::Dropped>{{a, 0}}));
  EXPECT_EQ(std::set<std::string>(within.reread.begin(), within.reread.end()), (std::set<std::string>{a, b, c}));
  ASSERT_EQ(within.report.groups.size(), 1u);
  for (const DuplicateFile& file : within.report.groups[0].files()) EXPECT_TRUE(file.mayHideMappedWrites) << file.path;

  ahead = 120;
  const DuplicateFinder::Recheck after = finder.recheck(within.report, {});
  EXPECT_EQ(pathsOf(after.report), (std::vector<std::set<std::string>>{{b, c}}));
  EXPECT_EQ(std::set<std::string>(after.reread.begin(), after.reread.end()), (std::set<std::string>{b, c}));
  EXPECT_FALSE(anyMayHideMappedWrites(after.report));
  EXPECT_TRUE(finder.recheck(after.report, {}).reread.empty());
}

}  // namespace
