// A file rewritten in place, same size, while it is read in full: the bytes read may mix
// old and new contents and match a file it never equalled. Each case rewrites the file
// from the run's own cancellation test, called between the chunks of a read, at the
// first call that comes while the file is open here (one worker: no other read runs).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "DuplicateTestSupport.h"
#include "ScanTestSupport.h"
#include "diskscan/DiskScanner.h"
#include "diskscan/DuplicateFinder.h"
#include "testsupport/Scratch.h"
#include "testsupport/Watchdog.h"

namespace {
using namespace DiskScanKit;

constexpr std::int64_t sampleBytes = 4096;
// Three chunks of the finder's 1 MiB read buffer; the marks lie in the first and third.
constexpr std::size_t fileBytes = 3 << 20;
constexpr off_t firstMark = 512 << 10, lastMark = 2 << 20;

// `data` with its times set in the past, so that a rewrite moves them whatever the
// clock's granularity.
void writeInThePast(const std::string& path, const std::string& data) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  const timespec past[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::futimens(fd, past), 0);
  ::close(fd);
}

// `fileBytes` of one pattern with `first` and `last` at the two marks, in the past.
void writeMarked(const std::string& path, char first, char last) {
  std::string data(fileBytes, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 17);
  data[firstMark] = first;
  data[lastMark] = last;
  writeInThePast(path, data);
}

// Whether a descriptor of this process is open on `path` (a path without links).
bool isOpenHere(const std::string& path) {
  DIR* fds = ::opendir("/proc/self/fd");
  bool open = false;
  while (dirent* entry = fds ? ::readdir(fds) : nullptr) {
    char target[PATH_MAX];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    open = open || (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path);
  }
  if (fds) ::closedir(fds);
  return open;
}

// A cancellation test that never cancels, and the first time it is asked while `path`
// is open does `act` (which answers whether it succeeded).
struct WhileOpen {
  std::string path;
  std::function<bool()> act;
  bool done = false;

  std::function<bool()> test() {
    char* real = ::realpath(path.c_str(), nullptr);
    const std::string resolved = real ? real : path;
    std::free(real);
    return [this, resolved] {
      if (!done && isOpenHere(resolved)) done = act();
      return false;
    };
  }
};

// While `path` is open, writes `marks` over the file's two marks.
WhileOpen rewriteWhileOpen(const std::string& path, std::pair<char, char> marks) {
  return {path, [path, marks] {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            const bool done = fd >= 0 && ::pwrite(fd, &marks.first, 1, firstMark) == 1 &&
                              ::pwrite(fd, &marks.second, 1, lastMark) == 1;
            ::close(fd);
            return done;
          }};
}

// Two marked files, a and b, and a finder with one worker.
class DuplicateTornRead : public testing::Test {
 protected:
  Testing::Watchdog watchdog{120};
  Testing::ScratchFolder scratch;
  const std::string a = scratch / "a", b = scratch / "b";
  const DuplicateFinder finder{1, sampleBytes, 1, "/"};
};

// Every read that groups a file is checked. Large: a holds (O, o) and b (O, n), never
// equal; their heads and tails match, so both are read in full, and a is rewritten to
// (N, n) after its first chunk, so that what is read of it is (O, n), b's bytes. Small:
// a and b are equal, their samples (read whole, unchecked) match, and a is rewritten
// right after the one chunk of the read that settles it: what was read still equals b.
// Either way a is left out, as a file that changed, whether the run was given their
// paths or the scanned tree of their folder.
TEST_F(DuplicateTornRead, AFileRewrittenWhileReadInFullJoinsNoGroup) {
  struct Case {
    const char* what;
    std::function<void()> write;
    WhileOpen rewrite;
  };
  std::vector<Case> cases = {
      {"large, hashed",
       [this] {
         writeMarked(a, 'O', 'o');
         writeMarked(b, 'O', 'n');
       },
       rewriteWhileOpen(a, {'N', 'n'})},
      {"small, settled",
       [this] {
         for (const std::string& path : {a, b}) writeInThePast(path, std::string(1000, 'O'));
       },
       {a, [this] {
          const int fd = ::open(a.c_str(), O_WRONLY | O_CLOEXEC);
          const bool done = fd >= 0 && ::pwrite(fd, "N", 1, 500) == 1;
          ::close(fd);
          return done;
        }}},
  };
  for (Case& c : cases) {
    for (const bool ofTree : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (ofTree ? ", a scanned tree" : ", a list of paths"));
      c.write();
      WhileOpen rewrite = c.rewrite;
      const ScanResult scan = DiskScanner().scan(scratch.path(), ScanTests::plainOptions(2));
      const DuplicateReport report =
          ofTree ? finder.find(*scan.root, {}, rewrite.test()) : finder.find({a, b}, {}, {}, rewrite.test());
      ASSERT_TRUE(rewrite.done);
      EXPECT_TRUE(report.groups.empty());
      EXPECT_EQ(report.unreadable, 1);
      EXPECT_FALSE(report.wasCancelled);
    }
  }
}

// a and b were equal when found. a is touched, so the recheck reads it again, and during
// that read it changes behind the read. Rewritten: what was read still has the group's
// digest, but a no longer holds it, so it leaves the group as a file that changed (0).
// Unlinked: it is gone, not changed (ENOENT), whether or not the unlink moved its change
// time within the clock's tick. b leaves the group with it.
TEST_F(DuplicateTornRead, AFileChangedWhileRereadLeavesItsGroup) {
  struct Case {
    const char* what;
    WhileOpen change;
    int reason;
  };
  std::vector<Case> cases = {{"rewritten", rewriteWhileOpen(a, {'N', 'o'}), 0},
                             {"unlinked", {a, [this] { return ::unlink(a.c_str()) == 0; }}, ENOENT}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeMarked(a, 'O', 'o');
    writeMarked(b, 'O', 'o');
    const DuplicateReport found = finder.find({a, b}, {}, {}, {});
    ASSERT_EQ(found.groups.size(), 1u);

    const timespec touched[2] = {{UTIME_OMIT, 0}, {1'100'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, a.c_str(), touched, 0), 0);
    const DuplicateFinder::Recheck recheck = finder.recheck(found, c.change.test());
    ASSERT_TRUE(c.change.done);
    EXPECT_TRUE(recheck.report.groups.empty());
    EXPECT_EQ(recheck.reread, std::vector<std::string>{a});
    EXPECT_EQ(recheck.dropped, (std::vector<DuplicateFinder::Dropped>{{a, c.reason}}));
  }
}

}  // namespace
