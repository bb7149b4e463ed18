/*
 * Checks a guard for reads that may hang. The guard runs a read on another thread and waits a
 * limited time; if the read is late, the caller gets an empty answer and the volume of the path is
 * marked until that read returns, with new reads there refused meanwhile. The mount table decides
 * which volume a path belongs to. Hooks replace the clock, the table and the deadline, so most of
 * this runs without real waiting, and one test hangs a real read in a child process. The last test
 * covers a download setting kept per thread.
 */
#include "diskscan/StallWatch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "scan/StallWatchHooks.h"
#include "diskscan/DownloadsDeclined.h"
#include "platform/Dataless.h"
#include "testsupport/Child.h"
#include "testsupport/LoopFileSystem.h"
#include "testsupport/Sanitizers.h"
#include "testsupport/Scratch.h"
#include "testsupport/Watchdog.h"

namespace {
using namespace DiskScanKit;
namespace Hooks = DiskScanKit::StallWatchHooks;

const std::vector<std::string> diskMounts{"/", "/Volumes/Disk"};

// The destructor runs on every way out of a test, including the early return of a failed ASSERT,
// so hooks do not leak into the next one.
struct HooksReset {
  ~HooksReset() { Hooks::reset(); }
};

TEST(StallWatch, MountPointIsTheLongestMountThatHoldsThePath) {
  HooksReset resetting;
  Hooks::install({.mounts = [] { return diskMounts; }});
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/Volumes/Disk", "/Volumes/Disk"}, {"/Volumes/Disk/a", "/Volumes/Disk"}, {"/Volumes/Disk2/a", "/"},
      {"/Volumes", "/"},                  {"/", "/"},                             {"relative/path", "/"},
  };
  // A mount must match whole components: /Volumes/Disk2/a begins with the text /Volumes/Disk but
  // belongs to "/".
  for (const auto& [path, mount] : cases) EXPECT_EQ(StallWatch::mountPoint(path), mount) << path;

  // An unreadable table maps every path to "/".
  Hooks::install({.mounts = [] { return std::vector<std::string>{}; }});
  EXPECT_EQ(StallWatch::mountPoint("/Volumes/Disk/a"), "/");
}

TEST(StallWatch, TheMountTableIsReadAtMostOnceInFiveSeconds) {
  HooksReset resetting;
  double now = 100;
  int reads = 0;
  std::vector<std::string> table = diskMounts;
  Hooks::install({.clock = [&] { return now; },
                  .mounts =
                      [&] {
                        ++reads;
                        return table;
                      }});
  EXPECT_EQ(StallWatch::mountPoint("/Volumes/Card/a"), "/");
  table.push_back("/Volumes/Card");
  now += 5;
  // The table was read at 100 and it is now 105: an age of exactly 5 still uses the kept table. At
  // 105.5 it is read again and the new card is found.
  EXPECT_EQ(StallWatch::mountPoint("/Volumes/Card/a"), "/");
  EXPECT_EQ(reads, 1);
  now += 0.5;
  EXPECT_EQ(StallWatch::mountPoint("/Volumes/Card/a"), "/Volumes/Card");
  EXPECT_EQ(reads, 2);
}

TEST(StallWatch, AReadInTimeGivesItsValueAndMarksNothing) {
  HooksReset resetting;
  Hooks::install({.mounts = [] { return diskMounts; }});
  const auto value = StallWatch::bounded(60, std::string("/Volumes/Disk/a"), [] { return std::string("read"); });
  EXPECT_EQ(value, "read");
  // A read that fails says so in its own value, which comes back as it is.
  const auto failed = StallWatch::bounded(60, std::string("/Volumes/Disk/a"), [] { return std::optional<int>(); });
  // The outer optional says whether the read answered in time, the inner one is the read's own
  // result. The ASSERT guards the access on the next line.
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(failed->has_value());
  EXPECT_EQ(Hooks::outstanding("/Volumes/Disk"), 0);
}

TEST(StallWatch, AnAbandonedReadWithoutAPathMarksNothing) {
  Testing::Watchdog watchdog(60);
  HooksReset resetting;
  std::binary_semaphore release(0);
  std::latch finished(1);
  // This hook returns at once, so the wait is over immediately despite the 60 seconds passed
  // below.
  Hooks::install({.deadline = [] {}});
  const auto hung = StallWatch::bounded(60, std::nullopt, [&] {
    release.acquire();
    finished.count_down();
    return 1;
  });
  EXPECT_FALSE(hung.has_value());
  Hooks::install({});
  EXPECT_EQ(StallWatch::bounded(60, std::nullopt, [] { return 2; }), 2);
  EXPECT_EQ(StallWatch::bounded(60, std::string("/any/where"), [] { return 3; }), 3);
  release.release();
  // The abandoned read still uses the two locals after the call has given up, so the test must not
  // end before it is done.
  finished.wait();
}

// Two reads on one volume abandoned together: the volume stays marked until both have
// returned, and a marked volume never calls a new read.
TEST(StallWatch, AVolumeStaysMarkedUntilEveryAbandonedReadReturns) {
  Testing::Watchdog watchdog(60);
  HooksReset resetting;
  std::latch bothStarted(2);
  std::binary_semaphore releaseFirst(0), releaseSecond(0);
  std::counting_semaphore<2> lifted(0);
  const auto afterAnswered = [&](const std::string& mount) {
    EXPECT_EQ(mount, "/Volumes/Disk");
    lifted.release();
  };
  // Both callers pass the volume's test before either of them gives up.
  Hooks::install({.mounts = [] { return diskMounts; }, .deadline = [&] { bothStarted.wait(); },
                  .afterAnswered = afterAnswered});
  const auto hangingRead = [&](std::binary_semaphore& release) {
    // The returned read outlives this call, but release is a reference parameter, so the captured
    // name still means the caller's semaphore.
    return [&] {
      bothStarted.count_down();
      release.acquire();
      return 1;
    };
  };
  // Both start with a value, so finding them empty afterwards proves that the guard gave that
  // answer.
  std::optional<int> first = 0, second = 0;
  std::thread a([&] { first = StallWatch::bounded(60, std::string("/Volumes/Disk/a"), hangingRead(releaseFirst)); });
  std::thread b([&] { second = StallWatch::bounded(60, std::string("/Volumes/Disk/b"), hangingRead(releaseSecond)); });
  a.join();
  b.join();
  EXPECT_FALSE(first.has_value());
  EXPECT_FALSE(second.has_value());
  EXPECT_EQ(Hooks::outstanding("/Volumes/Disk"), 2);

  // The waiting deadline is dropped, but afterAnswered must be given again because the steps below
  // wait for it. The marks outlast the change of hooks.
  Hooks::install({.mounts = [] { return diskMounts; }, .afterAnswered = afterAnswered});
  std::atomic<int> calls = 0;
  // The value counts the calls, so 1 and later 2 prove that neither refused read was run in
  // between.
  const auto quickRead = [&] { return ++calls; };
  EXPECT_FALSE(StallWatch::bounded(60, std::string("/Volumes/Disk/c"), quickRead).has_value());
  // No mount holds /Volumes/Other, so this path belongs to "/", which is not marked.
  EXPECT_EQ(StallWatch::bounded(60, std::string("/Volumes/Other/c"), quickRead), 1);

  releaseFirst.release();
  // The mark is lifted on the reading thread some time after the release, so the count is looked
  // at only once the hook has reported.
  lifted.acquire();
  EXPECT_EQ(Hooks::outstanding("/Volumes/Disk"), 1);
  EXPECT_FALSE(StallWatch::bounded(60, std::string("/Volumes/Disk"), quickRead).has_value());

  releaseSecond.release();
  lifted.acquire();
  EXPECT_EQ(Hooks::outstanding("/Volumes/Disk"), 0);
  EXPECT_EQ(StallWatch::bounded(60, std::string("/Volumes/Disk/c"), quickRead), 2);
}

// Whether this process has threads besides the calling one.
bool otherThreadsRun() {
  std::size_t threads = 0;
  // Each entry not starting with a dot is one thread, the calling one included, hence the
  // comparison with 1. If the folder cannot be opened, the count stays 0 and the answer is false.
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks)) threads += entry->d_name[0] != '.';
    ::closedir(tasks);
  }
  return threads > 1;
}

// A read that really hangs in the kernel: opening a FIFO for reading blocks until a
// writer opens it. The FIFO lies on a tmpfs of its own, so it has its own mount point.
TEST(StallWatch, AHungReadAnswersAbsentAndItsVolumeIsFreedWhenItReturns) {
  if (!Testing::canUseMountNamespaces()) GTEST_SKIP() << "mount namespaces are refused here";
  // Earlier tests of this process may leave reading threads that are still ending, and
  // ThreadSanitizer refuses new threads in a child forked beside them. ctest runs every
  // test in a process of its own.
  if (Testing::underThreadSanitizer && otherThreadsRun())
    GTEST_SKIP() << "other threads run in this process: run this test on its own";
  Testing::ScratchFolder scratch;
  const std::string volume = scratch.folder("volume");
  const std::string elsewhere = scratch.write("elsewhere", "x");
  // Codes from 10 are for the setup, from 20 for the time the read hangs, and from 30 for the time
  // after it is freed.
  const int status = Testing::inChild([&] {
    Testing::Watchdog watchdog(60);
    if (!Testing::enterPrivateMountNamespace() || !Testing::mountTmpfs(volume)) return 10;
    const std::string fifo = volume + "/pipe";
    if (::mkfifo(fifo.c_str(), 0600) != 0) return 11;
    // The next check needs the real mount table with the tmpfs mounted just now, so no hook
    // inherited from the parent may answer it.
    Hooks::reset();
    if (StallWatch::mountPoint(fifo) != volume) return 12;

    // The path is captured by value because this read goes on after the guard's call has returned.
    const auto readPipe = [fifo] {
      const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return std::optional<std::string>();
      char byte = 0;
      const bool got = ::read(fd, &byte, 1) == 1;
      ::close(fd);
      return got ? std::optional<std::string>(std::string(1, byte)) : std::nullopt;
    };
    if (StallWatch::bounded(0.05, fifo, readPipe).has_value()) return 20;
    if (Hooks::outstanding(volume) != 1) return 21;
    std::atomic<bool> called = false;
    const auto other = [&] {
      called = true;
      return 1;
    };
    // An empty answer alone could also come from a late read; the flag shows that this one was not
    // started.
    if (StallWatch::bounded(60, volume + "/other", other).has_value() || called) return 22;
    if (StallWatch::bounded(60, elsewhere, other) != 1) return 23;

    std::binary_semaphore lifted(0);
    // The hook has to be in place before the writer opens the pipe, or the read could return
    // unreported and the wait below would not end.
    Hooks::install({.afterAnswered = [&](const std::string&) { lifted.release(); }});
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (writer < 0 || ::write(writer, "x", 1) != 1) return 30;
    ::close(writer);
    lifted.acquire();
    if (Hooks::outstanding(volume) != 0) return 31;
    if (StallWatch::bounded(60, volume + "/other", other) != 1) return 32;
    return 0;
  });
  EXPECT_EQ(status, 0) << "the child's first failed check";
}

TEST(DownloadsDeclined, DeclinesInsideAndRestoresTheThreadsPolicyEvenWhenTheBodyThrows) {
  // Both starting values are tried, since a restore that simply switched the setting off would
  // pass with false alone.
  for (const bool before : {false, true}) {
    Platform::Dataless::setDownloadsDeclined(before);
    EXPECT_EQ(DownloadsDeclined::around([] { return Platform::Dataless::downloadsDeclined(); }), true);
    EXPECT_EQ(Platform::Dataless::downloadsDeclined(), before);
    // The return type is spelled out because a body that only throws would otherwise be deduced as
    // void.
    EXPECT_THROW(DownloadsDeclined::around([]() -> int { throw std::runtime_error("failed"); }), std::runtime_error);
    EXPECT_EQ(Platform::Dataless::downloadsDeclined(), before);
  }
  // The last round leaves the setting on, and later tests on this thread would inherit it.
  Platform::Dataless::setDownloadsDeclined(false);
}

}  // namespace
