// Batches of modification dates: hits and misses, progress and cancellation between
// steps of reads, the parallel reader's ranges, and the cache's batches with an injected
// clock and reader.
#include "diskscan/ModificationDates.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/System.h"
#include "testsupport/Child.h"
#include "testsupport/Sanitizers.h"
#include "testsupport/Scratch.h"
#include "testsupport/TaskLimit.h"
#include "testsupport/Watchdog.h"

namespace {

using DiskScanKit::ModificationDates;
using Platform::Date;
using Dates = std::vector<std::optional<Date>>;

// The number is the path's position in the batch, so names("hit", 10) gives hit0 to hit9, and a
// test can find a position again from the path alone.
std::vector<std::string> names(const std::string& prefix, int count) {
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) paths.push_back(prefix + std::to_string(i));
  return paths;
}

// A reader over made-up paths: every path's date is its length, but for the unreadable
// ones. It notes who read what, for every thread.
class FakeDisk {
 public:
  // Reads may come from several threads at once, so the count and the log are updated under one
  // lock. Both are updated before the unreadable check: a failed read counts like any other.
  std::optional<Date> read(const std::string& path) {
    std::lock_guard guard(mutex_);
    ++reads_[path];
    readers_.push_back({path, std::this_thread::get_id()});
    if (path.rfind("unreadable", 0) == 0) return std::nullopt;
    return Date(static_cast<double>(path.size()));
  }
  int reads(const std::string& path) {
    std::lock_guard guard(mutex_);
    // Asking about a path that was never read adds it with a count of 0. The total is taken from
    // the log instead, so such a question does not disturb it.
    return reads_[path];
  }
  int totalReads() {
    std::lock_guard guard(mutex_);
    return static_cast<int>(readers_.size());
  }
  // Returns a copy, so a caller can walk the log without holding the lock.
  std::vector<std::pair<std::string, std::thread::id>> readers() {
    std::lock_guard guard(mutex_);
    return readers_;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, int> reads_;
  std::vector<std::pair<std::string, std::thread::id>> readers_;
};

class ModificationDatesTest : public ::testing::Test {
 protected:
  // The clock and the reader point back into the fixture, so the cache must not be used after the
  // test ends. Every cache made here shares the one disk: counts add up across caches, which is
  // why tests with several caches use fresh path names or note where the log stood.
  std::shared_ptr<ModificationDates> make(std::int64_t capacity, double trustedFor = 60) {
    return std::make_shared<ModificationDates>(
        trustedFor, capacity,
        [this] {
          ++clockReads;
          return Date(now);
        },
        [this](const std::string& path) { return disk.read(path); });
  }

  // One call, returning the progress it reported.
  std::vector<std::int64_t> call(ModificationDates& dates, const std::vector<std::string>& paths,
                                 std::optional<Dates>* out = nullptr) {
    std::vector<std::int64_t> reports;
    auto result = dates.dates(paths, [&](std::int64_t done) { reports.push_back(done); });
    if (out) *out = std::move(result);
    return reports;
  }

  Testing::Watchdog watchdog{120, "modification dates"};
  FakeDisk disk;
  // Time stands still unless a test moves this, so all calls made between two changes happen at
  // the same moment.
  double now = 1000;
  int clockReads = 0;
};

TEST_F(ModificationDatesTest, AnswersInRequestOrderFromCacheAndDisk) {
  auto dates = make(100);
  std::optional<Dates> result;
  // An empty request still reports once, with 0, and gives an empty list rather than the nullopt
  // that stands for a cancelled call.
  EXPECT_EQ(call(*dates, {}, &result), std::vector<std::int64_t>{0});
  EXPECT_EQ(result, Dates{});

  const std::vector<std::string> paths{"bb", "unreadable", "a", "bb"};
  // No path is cached yet, so the first report is 0 hits. Both "bb" are looked up before anything
  // is read, so both miss, and one step of 4 reads finishes the call.
  EXPECT_EQ(call(*dates, paths, &result), (std::vector<std::int64_t>{0, 4}));
  EXPECT_EQ(result, (Dates{Date(2), std::nullopt, Date(1), Date(2)}));
  EXPECT_EQ(disk.reads("bb"), 2) << "a path given twice is read twice";

  // Hits come from the cache; the unreadable path was not kept and is read again.
  EXPECT_EQ(call(*dates, paths, &result), (std::vector<std::int64_t>{3, 4}));
  // Three of the four positions were hits, so the first report was 3, and the single reread
  // brought it to 4. A failure keeps its place in the list as nullopt.
  EXPECT_EQ(result, (Dates{Date(2), std::nullopt, Date(1), Date(2)}));
  EXPECT_EQ(disk.reads("bb"), 2);
  EXPECT_EQ(disk.reads("a"), 1);
  EXPECT_EQ(disk.reads("unreadable"), 2);

  EXPECT_EQ(call(*dates, {"a", "bb"}), std::vector<std::int64_t>{2}) << "all hits: one report, no reads";
  // After forgetting, "a" is read again although the clock has not moved, which takes its count
  // from 1 to 2.
  dates->forget();
  call(*dates, {"a", "bb"});
  EXPECT_EQ(disk.reads("a"), 2);
}

TEST_F(ModificationDatesTest, ProgressEverySixtyFourReads) {
  auto dates = make(1000);
  const auto hits = names("hit", 10);
  call(*dates, hits);
  auto paths = hits;
  for (const auto& miss : names("miss", 200)) paths.push_back(miss);
  // The 10 hits are reported first, then the 200 misses in steps of 64, 64, 64 and a last one of
  // 8: 10, 74, 138, 202, 210. With fewer than 256 misses there is one worker, so the sequence is
  // exact.
  EXPECT_EQ(call(*dates, paths), (std::vector<std::int64_t>{10, 74, 138, 202, 210}));
}

TEST_F(ModificationDatesTest, CancellationLeavesNoTrace) {
  auto dates = make(1000);
  call(*dates, {"kept"});
  const int clock = clockReads;
  bool progressed = false;
  EXPECT_EQ(dates->dates({"a"}, [&](std::int64_t) { progressed = true; }, [] { return true; }), std::nullopt);
  EXPECT_EQ(clockReads, clock) << "cancelled before it starts: no clock, no progress, no reads";
  EXPECT_FALSE(progressed);
  EXPECT_EQ(disk.totalReads(), 1);

  // Cancelled after the first step of 64: nothing read in the call is stored.
  int asked = 0;
  std::vector<std::int64_t> reports;
  const auto paths = names("p", 200);
  // The question comes once before the start and then after each step's reads, ahead of that
  // step's report. The third answer therefore falls after 128 reads, when 64 have been reported,
  // and the second step's report is never made.
  EXPECT_EQ(dates->dates(paths, [&](std::int64_t done) { reports.push_back(done); }, [&] { return ++asked == 3; }),
            std::nullopt);
  EXPECT_EQ(reports, (std::vector<std::int64_t>{0, 64}));
  EXPECT_EQ(disk.totalReads(), 1 + 128);
  // The entry stored by the earlier call survives the cancelled one, so "kept" is not read again,
  // while "p0" is.
  call(*dates, {"kept", "p0"});
  EXPECT_EQ(disk.reads("kept"), 1);
  EXPECT_EQ(disk.reads("p0"), 2);

  // With several workers: once one is told to stop, no worker reports or asks again.
  std::vector<std::string> events;  // the call serialises both callbacks
  const auto many = names("q", 1000);
  EXPECT_EQ(dates->dates(
                many, [&](std::int64_t) { events.push_back("progress"); },
                [&] {
                  events.push_back("asked");
                  // The event just added is included in the count, so the fourth question gets the
                  // yes. A fifth would get a no and show up in the total checked below.
                  return std::count(events.begin(), events.end(), "asked") == 4;
                }),
            std::nullopt);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "asked");
  EXPECT_EQ(std::count(events.begin(), events.end(), "asked"), 4);
  call(*dates, {"q0"});
  EXPECT_EQ(disk.reads("q0"), 2) << "nothing of the cancelled call was stored";
}

TEST_F(ModificationDatesTest, LargeRequestsAreSplitIntoContiguousRangesAcrossWorkers) {
  const auto processors = static_cast<std::size_t>(Platform::usableProcessorCount());
  struct Case {
    int misses;
    std::size_t workers;
  };
  // 255 and 256 sit on either side of the size from which a request is split. Beyond it the
  // workers are limited by the usable processors and by 4, whichever is lower.
  for (const Case& c : {Case{255, 1}, Case{256, std::min<std::size_t>(processors, 4)},
                        Case{1000, std::min<std::size_t>(processors, 4)}}) {
    auto dates = make(10000);
    // The cache is new for each case but the disk's log is not, so this marks where the case's own
    // reads begin.
    const std::size_t before = disk.readers().size();
    const auto paths = names("w" + std::to_string(c.misses) + "-", c.misses);
    std::vector<std::thread::id> reporters;
    std::optional<Dates> result = dates->dates(paths, [&](std::int64_t) { reporters.push_back(std::this_thread::get_id()); });
    ASSERT_TRUE(result);
    ASSERT_EQ(result->size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ((*result)[i], Date(static_cast<double>(paths[i].size())));

    // Who read which position: each worker one contiguous range of ceil(misses / workers).
    std::map<std::thread::id, std::vector<std::size_t>> byThread;
    const auto readers = disk.readers();
    for (std::size_t r = before; r < readers.size(); ++r) {
      const std::string& path = readers[r].first;
      // The position follows the first dash: "w1000-17" was at 17. The count in the prefix comes
      // before the dash and cannot be mistaken for it.
      byThread[readers[r].second].push_back(std::stoul(path.substr(path.find('-') + 1)));
    }
    EXPECT_EQ(byThread.size(), c.workers) << c.misses;
    // Division rounded up. With 1000 misses and 3 workers, (1000 + 2) / 3 is 334, giving ranges of
    // 334, 334 and 332.
    const std::size_t chunk = (paths.size() + c.workers - 1) / c.workers;
    for (auto& [thread, positions] : byThread) {
      std::sort(positions.begin(), positions.end());
      // A range starts at a multiple of the chunk, has no gaps between its first and last
      // position, and is a full chunk long unless the request ends sooner, as with the 332 above.
      EXPECT_EQ(positions.front() % chunk, 0u);
      EXPECT_EQ(positions.back() - positions.front() + 1, positions.size());
      EXPECT_EQ(positions.size(), std::min(chunk, paths.size() - positions.front()));
    }
    if (c.workers == 1) {
      EXPECT_EQ(byThread.begin()->first, std::this_thread::get_id()) << "no hand-off";
    }
  }
}

TEST_F(ModificationDatesTest, WorkersAreNoMoreThanTheCPUsTheProcessMayRunOn) {
  // taskset, cpusets and containers narrow the CPUs a process may use; the machine's
  // count (std::thread::hardware_concurrency) does not see them. Affinity belongs to a
  // thread and the threads it starts inherit it, so this thread's is narrowed, then put back.
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  // The destructor puts the mask back on every way out, including a failed ASSERT, which returns
  // early. It holds a reference, so the saved mask has to be declared before it.
  struct Restore {
    const cpu_set_t& mask;
    ~Restore() { ::sched_setaffinity(0, sizeof mask, &mask); }
  } restore{all};
  std::vector<int> cpus;
  // The CPUs are picked from those allowed now, since 0 and 1 may not be among them. With a single
  // allowed CPU the loop below runs one round.
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
    if (CPU_ISSET(cpu, &all)) cpus.push_back(cpu);
  }
  for (std::size_t allowed = 1; allowed <= cpus.size(); ++allowed) {
    cpu_set_t some;
    CPU_ZERO(&some);
    for (std::size_t i = 0; i < allowed; ++i) CPU_SET(cpus[i], &some);
    ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
    // The mask changes between rounds, so a count remembered from the first round would fail in
    // the second.
    EXPECT_EQ(Platform::usableProcessorCount(), static_cast<int>(allowed));
    const std::size_t before = disk.readers().size();
    // 1000 misses are enough to be split, and 1 or 2 CPUs are below the limit of 4, so the number
    // of reading threads depends on the mask alone.
    make(10000)->dates(names("cpu" + std::to_string(allowed) + "-", 1000));
    std::set<std::thread::id> threads;
    const auto readers = disk.readers();
    for (std::size_t r = before; r < readers.size(); ++r) threads.insert(readers[r].second);
    EXPECT_EQ(threads.size(), allowed) << allowed << " CPUs allowed";
  }
}

TEST_F(ModificationDatesTest, WithNoThreadToBeHadTheCallerReadsEveryRange) {
  if (Testing::underThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer starts no thread in a child forked from threads";
  Testing::TaskLimit limit;
  if (!limit.available()) GTEST_SKIP() << "no pids cgroup here to limit tasks in";
  // The checks run in the child and come back as its status, with a different number for each: 10
  // when the limit could not be entered, 1 for a missing or short result, 2 for a wrong date, 3
  // for a read on another thread, 4 for a wrong last report.
  const int status = Testing::inChild([&] {
    if (!limit.enter(0)) return 10;
    const auto paths = names("alone-", 1000);
    std::vector<std::int64_t> reports;
    const auto result = make(10000)->dates(paths, [&](std::int64_t done) { reports.push_back(done); });
    if (!result || result->size() != paths.size()) return 1;
    for (std::size_t i = 0; i < paths.size(); ++i)
      if ((*result)[i] != Date(static_cast<double>(paths[i].size()))) return 2;
    for (const auto& [path, thread] : disk.readers())
      if (thread != std::this_thread::get_id()) return 3;
    return reports.back() == 1000 ? 0 : 4;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(ModificationDatesTest, ProgressOnlyGrowsAcrossWorkers) {
  auto dates = make(10000);
  std::vector<std::int64_t> reports;
  dates->dates(names("g", 1000), [&](std::int64_t done) { reports.push_back(done); });
  EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
  EXPECT_EQ(reports.back(), 1000);
  // 1,000 misses cut into steps of 64 within each worker's range, plus the first report.
  const std::size_t workers = std::min<std::size_t>(static_cast<std::size_t>(Platform::usableProcessorCount()), 4);
  const std::size_t chunk = (1000 + workers - 1) / workers;
  std::size_t steps = 0;
  // Each range is cut into steps separately, so its last step may be short. Four workers have
  // ranges of 250, each 4 steps, so 16 steps and 17 reports; three have ranges of 334, 334 and
  // 332, each 6 steps, so 19 reports.
  for (std::size_t begin = 0; begin < 1000; begin += chunk) steps += (std::min(chunk, 1000 - begin) + 63) / 64;
  EXPECT_EQ(reports.size(), 1 + steps);
}

TEST_F(ModificationDatesTest, OnlyCapacityEntriesAreStoredPerCall) {
  auto dates = make(3);
  call(*dates, {"a", "b", "c", "d", "e"});
  // The first call kept the first three paths in request order. They are hits here, and "d" and
  // "e" are read a second time.
  call(*dates, {"a", "b", "c", "d", "e"});
  EXPECT_EQ(disk.reads("c"), 1);
  EXPECT_EQ(disk.reads("d"), 2);
  EXPECT_EQ(disk.reads("e"), 2);

  auto off = make(-5);
  call(*off, {"z"});
  call(*off, {"z"});
  EXPECT_EQ(disk.reads("z"), 2) << "a capacity below 0 is 0: nothing is kept";
}

TEST_F(ModificationDatesTest, EvictionTakesTheOldestBatchFromItsEnd) {
  auto dates = make(4);
  call(*dates, {"a", "b", "c"});
  // Moving the clock gives the two batches different read times. Together they hold 5 entries for
  // a capacity of 4, so one must go: "c", the last of the older batch.
  now += 10;
  call(*dates, {"d", "e"});
  call(*dates, {"a", "b", "c", "d", "e"});
  EXPECT_EQ(disk.reads("c"), 2);
  for (const char* path : {"a", "b", "d", "e"}) EXPECT_EQ(disk.reads(path), 1) << path;
}

TEST_F(ModificationDatesTest, EntriesGoStaleAfterTrustedForOrWhenTheClockGoesBack) {
  auto dates = make(100);
  call(*dates, {"a"});
  now += 59.9;
  call(*dates, {"a"});
  EXPECT_EQ(disk.reads("a"), 1);
  // The age is now the full 60, which already counts as stale; at 59.9 the entry was still used.
  now += 0.1;
  call(*dates, {"a"});
  EXPECT_EQ(disk.reads("a"), 2);
  // The entry was stored again at 1060 and the clock now says 1059. An entry from the future is
  // not believed, so it is read anew.
  now -= 1;  // before the read time of the stored entry
  call(*dates, {"a"});
  EXPECT_EQ(disk.reads("a"), 3);

  auto never = make(100, 0);
  call(*never, {"n"});
  call(*never, {"n"});
  EXPECT_EQ(disk.reads("n"), 2) << "trustedFor 0: every entry is stale at once";
}

TEST(ModificationDatesBatches, ASweptBatchLeavesNewerEntriesAlone) {
  // Two calls overlap: the one that read its clock at 1010 stores "a" after the one that
  // read 1000 did, so "a" sits in both batches with the entry of 1010. When the batch of
  // 1000 goes stale, the entry stays.
  Testing::Watchdog watchdog(60, "overlapping calls");
  std::mutex mutex;
  std::condition_variable changed;
  bool firstReading = false, secondDone = false;
  // The first call to ask the clock gets 1010 and the second 1000; once both are used up, the
  // clock gives the time in `later`.
  std::vector<double> clock{1010, 1000};
  double later = 0;
  int reads = 0;
  ModificationDates dates(
      60, 100,
      [&] {
        std::lock_guard guard(mutex);
        if (clock.empty()) return Date(later);
        const double reading = clock.front();
        clock.erase(clock.begin());
        return Date(reading);
      },
      [&](const std::string&) -> std::optional<Date> {
        std::unique_lock guard(mutex);
        if (++reads == 1) {
          firstReading = true;
          changed.notify_all();
          // Holds the first call inside its read until the second has finished. Waiting releases
          // the mutex, which the second call needs for its own clock and read.
          changed.wait(guard, [&] { return secondDone; });
        }
        return Date(1);
      });
  std::thread first([&] { dates.dates({"a"}); });
  {
    std::unique_lock guard(mutex);
    // The second call may not start until the first is in its read and so has taken 1010;
    // otherwise the two readings could be swapped.
    changed.wait(guard, [&] { return firstReading; });
  }
  dates.dates({"a"});
  {
    std::lock_guard guard(mutex);
    secondDone = true;
  }
  changed.notify_all();
  first.join();

  // At 1061 the batch of 1000 is 61 old and stale, while that of 1010 is 51 old and still good.
  later = 1061;
  dates.dates({"x"});  // sweeps the batch of 1000
  dates.dates({"a"});
  std::lock_guard guard(mutex);
  // One read for each overlapping call and one for "x". A fourth would mean that sweeping the
  // older batch had also removed the newer entry of "a".
  EXPECT_EQ(reads, 3) << "\"a\" was still kept by the batch of 1010";
}

TEST(ModificationDatesDisk, ReadDiskGivesTheItemsOwnTime) {
  Testing::ScratchFolder scratch;
  const std::string file = scratch.write("file");
  // A quarter of a second is exact in a double, so the dates can be compared for equality while
  // still showing that the fraction is kept.
  const timespec fileTime{1'700'000'000, 250'000'000}, linkTime{1'600'000'000, 0};
  const timespec fileTimes[2] = {fileTime, fileTime}, linkTimes[2] = {linkTime, linkTime};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), fileTimes, 0), 0);
  ASSERT_EQ(::symlink(file.c_str(), (scratch / "link").c_str()), 0);
  // Without the flag this would follow the link and change the file's time instead. The two times
  // differ, so the result shows whose time was read.
  ASSERT_EQ(::utimensat(AT_FDCWD, (scratch / "link").c_str(), linkTimes, AT_SYMLINK_NOFOLLOW), 0);

  EXPECT_EQ(ModificationDates::readDisk(file), Date::fromUnix(1'700'000'000.25));
  EXPECT_EQ(ModificationDates::readDisk(scratch / "link"), Date::fromUnix(1'600'000'000));
  EXPECT_EQ(ModificationDates::readDisk(scratch / "missing"), std::nullopt);
  // A missing file leaves nullopt in its own place and does not fail the request as a whole.
  const auto shared = ModificationDates::shared()->dates({file, scratch / "missing"});
  EXPECT_EQ(shared, (Dates{Date::fromUnix(1'700'000'000.25), std::nullopt}));
}

}  // namespace
