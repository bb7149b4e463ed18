// Clones whose contents differ are never duplicates: on Linux an extent map does not tell
// contents apart (an edit not yet written back leaves the old shared extents in the map,
// and the pieces of one compressed extent all carry its address), so every file of a
// group must have been read. Each case is searched after the edit, and a report made
// before the edit is rechecked after it.
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "DuplicateTestSupport.h"
#include "SharingTestSupport.h"
#include "diskscan/DuplicateFinder.h"
#include "testsupport/Watchdog.h"

namespace {
using namespace DiskScanKit;
using Phase = DuplicateScanProgress::Phase;

constexpr std::int64_t sampleBytes = 4096;
constexpr std::size_t fileBytes = 256 * 1024;

const DuplicateFinder finder{1, sampleBytes, 4, "/Users/u1"};

DuplicateReport search(const std::vector<std::string>& paths,
                       const std::function<void(const DuplicateScanProgress&)>& progress = {}) {
  return finder.find(paths, {}, progress, {});
}

bool isOnePair(const DuplicateReport& report) {
  return report.groups.size() == 1 && report.groups[0].files().size() == 2;
}

// Writes one byte in the middle of `path`, in place; with `sync` it reaches its blocks.
bool editMiddle(const std::string& path, bool sync) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const char byte = '#';
  bool done = ::pwrite(fd, &byte, 1, fileBytes / 2 + 17) == 1;
  if (sync) done = done && ::fsync(fd) == 0;
  ::close(fd);
  return done;
}

// `length` bytes of `from` at `fromOffset` shared into `to` at `toOffset` (FICLONERANGE).
bool cloneRange(const std::string& from, std::uint64_t fromOffset, const std::string& to, std::uint64_t toOffset,
                std::uint64_t length) {
  const int source = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int target = ::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  bool done = source >= 0 && target >= 0;
  if (done) {
    struct file_clone_range range {};
    range.src_fd = source;
    range.src_offset = fromOffset;
    range.src_length = length;
    range.dest_offset = toOffset;
    done = ::ioctl(target, FICLONERANGE, &range) == 0 && ::fsync(target) == 0;
  }
  if (source >= 0) ::close(source);
  if (target >= 0) ::close(target);
  return done;
}

// On XFS a reflink copy, edited in place with and without a sync: the copy's extent map
// may still be the original's, yet its bytes differ.
TEST(DuplicateClones, AnEditedCloneIsNoCopy) {
  for (const bool sync : {false, true}) {
    SCOPED_TRACE(sync ? "edit synced" : "edit not written back");
    Testing::ScratchFolder scratch;
    EXPECT_CHILD_PASSES(SharingTests::onReflinkXfs(scratch, [&](const std::string& xfs) {
      Testing::Watchdog watchdog(120);
      const std::string a = xfs + "/report.pdf", b = xfs + "/report copy.pdf";
      if (!SharingTests::writeData(a, fileBytes) || !Testing::reflinkCopy(a, b)) return 1;
      if (!editMiddle(b, sync)) return 2;
      if (!search({a, b}).groups.empty()) return 3;

      // A report made while they were still clones: the recheck drops the group.
      const std::string c = xfs + "/notes.pdf", d = xfs + "/notes copy.pdf";
      if (!SharingTests::writeData(c, fileBytes, 'k') || !Testing::reflinkCopy(c, d)) return 4;
      const DuplicateReport before = search({c, d});
      if (!isOnePair(before)) return 5;
      if (!editMiddle(d, sync)) return 6;
      const DuplicateFinder::Recheck recheck = finder.recheck(before, {});
      if (!recheck.report.groups.empty() || recheck.reread != std::vector<std::string>{d}) return 7;
      return 0;
    }));
  }
}

// A true clone edited after the run has looked at its sharing facts and before it reads
// whole files: the edited copy is read for itself and leaves the group.
TEST(DuplicateClones, AnEditJustBeforeTheFullReads) {
  Testing::ScratchFolder scratch;
  EXPECT_CHILD_PASSES(SharingTests::onReflinkXfs(scratch, [&](const std::string& xfs) {
    Testing::Watchdog watchdog(120);
    const std::string a = xfs + "/a", b = xfs + "/b";
    if (!SharingTests::writeData(a, fileBytes) || !Testing::reflinkCopy(a, b)) return 1;
    bool edited = false;
    const DuplicateReport report = search({a, b}, [&](const DuplicateScanProgress& p) {
      if (p.phase == Phase::hashing && p.filesDone == 0 && !edited) edited = editMiddle(b, false);
    });
    if (!edited) return 2;
    return report.groups.empty() ? 0 : 3;
  }));
}

// On a compressing btrfs, two files made of the two halves of one compressed extent in
// opposite order have equal extent maps; their heads and tails match, their middles not.
TEST(DuplicateClones, HalvesOfOneCompressedExtentInOppositeOrder) {
  Testing::ScratchFolder scratch;
  EXPECT_CHILD_PASSES(SharingTests::onCompressedBtrfs(scratch, [&](const std::string& btrfs) {
    Testing::Watchdog watchdog(120);
    constexpr std::size_t half = 64 * 1024;
    std::string data(2 * half, 'x');
    for (std::size_t i = sampleBytes; i < half - sampleBytes; ++i) {
      data[i] = static_cast<char>('a' + i % 7);
      data[half + i] = static_cast<char>('a' + i % 11);
    }
    const std::string whole = btrfs + "/whole", ab = btrfs + "/ab", ba = btrfs + "/ba";
    {
      const int fd = ::open(whole.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      const bool written = fd >= 0 && ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) &&
                           ::fsync(fd) == 0;
      if (fd >= 0) ::close(fd);
      if (!written) return 1;
    }
    if (!cloneRange(whole, 0, ab, 0, half) || !cloneRange(whole, half, ab, half, half)) return 2;
    if (!cloneRange(whole, half, ba, 0, half) || !cloneRange(whole, 0, ba, half, half)) return 3;
    ::sync();
    if (!search({ab, ba}).groups.empty()) return 4;

    // A report made while both were whole copies: swapping the halves of one drops the group.
    const std::string copy = btrfs + "/copy";
    if (!cloneRange(whole, 0, copy, 0, 2 * half)) return 5;
    const DuplicateReport before = search({ab, copy});
    if (!isOnePair(before)) return 6;
    if (!cloneRange(whole, half, copy, 0, half) || !cloneRange(whole, 0, copy, half, half)) return 7;
    ::sync();
    const DuplicateFinder::Recheck recheck = finder.recheck(before, {});
    return recheck.report.groups.empty() ? 0 : 8;
  }));
}

}  // namespace
