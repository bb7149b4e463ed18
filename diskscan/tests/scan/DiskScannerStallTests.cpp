// Stalled folders, replacement workers and cancellation. Reads block on a latch in
// `beforeReading`; every test opens the latch at its end and waits for the blocked
// workers to come back, so no thread outlives its test. Stalls are judged on a clock of
// the test's that moves only when a read blocks: a healthy read that is slow under load
// is never taken for a stalled one.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "scan/DiskScannerHooks.h"
#include "ScanTestSupport.h"
#include "diskscan/DiskScanner.h"
#include "testsupport/Child.h"
#include "testsupport/Sanitizers.h"
#include "testsupport/Scratch.h"
#include "testsupport/TaskLimit.h"
#include "testsupport/Watchdog.h"

namespace {

using namespace ScanTests;
using DiskScanKit::DiskScanError;
using DiskScanKit::DiskScanner;
using DiskScanKit::ScanResult;

// Holds readers until opened, and counts who came in and who came back.
class Latch {
 public:
  void entered() {
    std::lock_guard hold(lock_);
    ++entered_;
  }
  void block() {
    std::unique_lock hold(lock_);
    ++blocked_;
    changed_.notify_all();
    changed_.wait(hold, [&] { return open_; });
  }
  void open() {
    std::lock_guard hold(lock_);
    open_ = true;
    changed_.notify_all();
  }
  void returned() {
    std::lock_guard hold(lock_);
    ++returned_;
    changed_.notify_all();
  }
  void waitForReturns(int count) {
    std::unique_lock hold(lock_);
    changed_.wait(hold, [&] { return returned_ >= count; });
  }
  // Waits until every reader that came in has come back.
  void waitForAllReturns() {
    std::unique_lock hold(lock_);
    changed_.wait(hold, [&] { return returned_ == entered_; });
  }
  int blocked() {
    std::lock_guard hold(lock_);
    return blocked_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = false;
  int entered_ = 0;
  int blocked_ = 0;
  int returned_ = 0;
};

// What the reading hooks saw: paths in order and the threads that read. Workers given
// up on may still write here after the scan returned, so every read takes the lock.
class Reads {
 public:
  void saw(const std::string& path) {
    std::lock_guard hold(lock_);
    paths_.push_back(path);
    threads_.insert(std::this_thread::get_id());
  }
  std::vector<std::string> paths() {
    std::lock_guard hold(lock_);
    return paths_;
  }
  std::size_t threadCount() {
    std::lock_guard hold(lock_);
    return threads_.size();
  }

 private:
  std::mutex lock_;
  std::vector<std::string> paths_;
  std::set<std::thread::id> threads_;
};

// Root with `count` subfolders s0... holding one 4 KB file each.
void buildFanOut(const Testing::ScratchFolder& scratch, int count) {
  for (int i = 0; i < count; ++i) writeBytes(scratch.folder("s" + std::to_string(i)) + "/file", 4096);
}

// The scanner's stall clock, installed for the test's scans; it stands still until moved.
class StallClock {
 public:
  StallClock() {
    DiskScanKit::DiskScannerHooks::install({.clock = [now = now_] { return now->load(); }});
  }
  ~StallClock() { DiskScanKit::DiskScannerHooks::reset(); }
  void advance(double seconds) { *now_ = now_->load() + seconds; }

 private:
  std::shared_ptr<std::atomic<double>> now_ = std::make_shared<std::atomic<double>>(0);  // outlives given-up workers
};

// Blocks the reads that `stalls` picks; with a clock, each blocked read moves it past the
// stall timeout. The latch, the reads, the clock and `stalls` outlive the scan with the
// workers, so `stalls` holds copies of whatever it reads.
ScanOptions stallingOptions(std::int64_t workers, double stallTimeout, const std::shared_ptr<Latch>& latch,
                            const std::shared_ptr<Reads>& reads, std::function<bool(const std::string&)> stalls,
                            const std::shared_ptr<StallClock>& clock = nullptr) {
  ScanOptions options = plainOptions(workers);
  options.stallTimeout = stallTimeout;
  options.beforeReading = [latch, reads, stalls, clock, stallTimeout](const std::string& path) {
    latch->entered();
    reads->saw(path);
    if (!stalls(path)) return;
    if (clock) clock->advance(stallTimeout);
    latch->block();
  };
  options.afterReading = [latch](const std::string&) { latch->returned(); };
  return options;
}

TEST(DiskScannerStalls, StalledFolderIsGivenUpAndAReplacementReadsOn) {
  Testing::Watchdog watchdog(60, "stalled folder");
  Testing::ScratchFolder scratch;
  buildFanOut(scratch, 6);
  auto latch = std::make_shared<Latch>();
  auto reads = std::make_shared<Reads>();
  auto seen = std::make_shared<std::atomic<int>>(0);
  auto clock = std::make_shared<StallClock>();
  // The first folder below the root blocks; the only worker is stuck with it.
  const ScanOptions options = stallingOptions(
      1, 30, latch, reads,
      [root = scratch.path(), seen](const std::string& path) { return path != root && seen->fetch_add(1) == 0; },
      clock);

  const ScanResult result = DiskScanner().scan(scratch.path(), options);
  const std::vector<std::string> paths = reads->paths();
  ASSERT_GE(paths.size(), 2u);
  const std::string stuck = paths[1];  // the root is read first
  ASSERT_EQ(result.stalledPaths, std::vector<std::string>{stuck});
  EXPECT_EQ(reads->threadCount(), 2u) << "a replacement worker read the other folders";
  EXPECT_EQ(result.directories, 7);
  EXPECT_EQ(result.files, 5);
  EXPECT_EQ(result.bytes, 5 * 4096);
  const TreeFacts tree = facts(result.root);
  EXPECT_TRUE(tree.consistent);
  EXPECT_EQ(tree.contentsUnknown, 1);
  const auto node = result.root->node(stuck);
  ASSERT_TRUE(node);
  EXPECT_TRUE(node->contentsUnknown());
  EXPECT_TRUE(node->children().empty());
  EXPECT_EQ(node->totalBytes(), 0);

  latch->open();
  latch->waitForReturns(7);  // the root, five folders read, and the stuck one
}

TEST(DiskScannerStalls, ReplacementsStopAtTheCap) {
  Testing::Watchdog watchdog(90, "replacement cap");
  Testing::ScratchFolder scratch;
  buildFanOut(scratch, 6);
  auto latch = std::make_shared<Latch>();
  auto reads = std::make_shared<Reads>();
  auto clock = std::make_shared<StallClock>();
  const ScanOptions options = stallingOptions(
      1, 30, latch, reads, [root = scratch.path()](const std::string& path) { return path != root; }, clock);

  const ScanResult result = DiskScanner().scan(scratch.path(), options);
  // One worker gets a cap of 4: the worker and four replacements block, and the sixth
  // folder, left on the stack with nobody to read it, is given up at the end.
  EXPECT_EQ(latch->blocked(), 5);
  EXPECT_EQ(reads->threadCount(), 5u);
  ASSERT_EQ(result.stalledPaths.size(), 6u);
  const std::vector<std::string> paths = reads->paths();
  ASSERT_EQ(paths.size(), 6u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(result.stalledPaths[i], paths[i + 1]) << "in the order given up";
  EXPECT_EQ(std::set<std::string>(result.stalledPaths.begin(), result.stalledPaths.end()).size(), 6u);
  EXPECT_EQ(result.directories, 7);
  EXPECT_EQ(result.files, 0);
  EXPECT_EQ(facts(result.root).contentsUnknown, 6);

  latch->open();
  latch->waitForReturns(6);
}

TEST(DiskScannerStalls, NoWorkerLeavesTheRootUnread) {
  Testing::Watchdog watchdog(30);
  Testing::ScratchFolder scratch;
  buildFanOut(scratch, 2);
  ScanOptions options = plainOptions();
  options.workerCount = 0;
  const ScanResult result = DiskScanner().scan(scratch.path(), options);
  EXPECT_EQ(result.stalledPaths, std::vector<std::string>{scratch.path()});
  EXPECT_EQ(result.directories, 1);
  EXPECT_TRUE(result.root->contentsUnknown());
}

// No thread to be had (a real pids limit) ends the scan as no worker does.
TEST(DiskScannerStalls, NoThreadToBeHadLeavesTheRootUnread) {
  if (Testing::underThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer starts no thread in a child forked from threads";
  Testing::TaskLimit limit;
  if (!limit.available()) GTEST_SKIP() << "no pids cgroup here to limit tasks in";
  Testing::ScratchFolder scratch;
  buildFanOut(scratch, 2);
  const int status = Testing::inChild([&] {
    if (!limit.enter(0)) return 10;
    const ScanResult result = DiskScanner().scan(scratch.path(), plainOptions(2));
    if (result.stalledPaths != std::vector<std::string>{scratch.path()}) return 1;
    return result.directories == 1 && result.root->contentsUnknown() ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
}

TEST(DiskScannerCancellation, CancellingGivesUpReadsWithoutRecordingOrReplacing) {
  Testing::Watchdog watchdog(60, "cancellation");
  Testing::ScratchFolder scratch;
  buildFanOut(scratch, 6);
  auto latch = std::make_shared<Latch>();
  auto reads = std::make_shared<Reads>();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  const auto stalls = [root = scratch.path(), cancel](const std::string& path) {
    if (path == root) return false;
    cancel->store(true);  // the newer scan arrives while folders are being read
    return true;
  };
  const ScanOptions options = stallingOptions(2, 1000, latch, reads, stalls);
  try {
    DiskScanner().scan(scratch.path(), options, {}, [cancel] { return cancel->load(); });
    ADD_FAILURE() << "a cancelled scan returned";
  } catch (const DiskScanError& error) {
    EXPECT_EQ(error.kind(), DiskScanError::Case::cancelled);
  }
  EXPECT_LE(reads->threadCount(), 2u) << "no replacement workers";
  EXPECT_LE(reads->paths().size(), 3u) << "the stack was emptied";
  latch->open();
  latch->waitForAllReturns();
}

TEST(DiskScannerCancellation, OnceCancelledAlwaysCancelled) {
  Testing::Watchdog watchdog(60, "cancellation is final");
  Testing::ScratchFolder scratch;
  buildFanOut(scratch, 8);
  // A test that says yes once and then changes its mind: the folders dropped at that
  // moment must not come back as a smaller tree reported as a success.
  auto calls = std::make_shared<std::atomic<int>>(0);
  try {
    const ScanResult result =
        DiskScanner().scan(scratch.path(), plainOptions(1), {}, [calls] { return calls->fetch_add(1) == 2; });
    ADD_FAILURE() << "returned a tree of " << result.directories << " folders";
  } catch (const DiskScanError& error) {
    EXPECT_EQ(error.kind(), DiskScanError::Case::cancelled);
  }
}

}  // namespace
