// Newest dates under real folders: stop tests, the caller's budget, the cache with an
// injected clock, unreadable folders (as another user), mount points (in a private mount
// namespace), folders deeper than the path limit and folders replaced during the walk.
#include "diskscan/FolderDates.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dates/FolderDatesHooks.h"
#include "ScanTestSupport.h"
#include "testsupport/Child.h"
#include "testsupport/Scratch.h"

namespace {

using DiskScanKit::DateBounds;
using DiskScanKit::FolderDates;
using DiskScanKit::FolderDatesHooks;
using Platform::Date;

constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;
constexpr double kBase = 1'700'000'000;  // the fixture's times are seconds after this

Date at(double seconds) { return Date::fromUnix(kBase + seconds); }

void stamp(const std::string& path, double seconds, long nanoseconds = 0) {
  const timespec time{static_cast<time_t>(kBase + seconds), nanoseconds};
  const timespec times[2] = {time, time};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

int openDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

class FolderDatesTest : public ::testing::Test {
 protected:
  void SetUp() override { watch(*dates); }

  // Notes the folders `subject` lists and the folders it opens by path.
  void watch(FolderDates& subject) {
    FolderDatesHooks::setOnDirectory(subject, [this](const std::string& path) { listed.push_back(path); });
    FolderDatesHooks::setOnOpenByPath(subject, [this](const std::string& path) { openedByPath.push_back(path); });
  }

  // root (5): f1 (10), a/ (20) [f2 (30), deep/ (25) [f3 (50)]], b/ (15) [f4 (12)]:
  // seven listed entries in four folders, the newest 50 deep down.
  std::string makeTree() {
    scratch.write("root/f1");
    scratch.write("root/a/f2");
    scratch.write("root/a/deep/f3");
    scratch.write("root/b/f4");
    for (const auto& [path, time] : std::vector<std::pair<std::string, double>>{
             {"root/a/deep/f3", 50}, {"root/a/deep", 25}, {"root/a/f2", 30}, {"root/a", 20},
             {"root/b/f4", 12}, {"root/b", 15}, {"root/f1", 10}, {"root", 5}})
      stamp(scratch / path, time);
    return scratch / "root";
  }

  std::optional<Date> newest(const std::string& path, std::int64_t budget = 1000) {
    return dates->newest(path, budget);
  }

  Testing::ScratchFolder scratch;
  double now = 0;  // the injected clock, in seconds since the reference date
  std::shared_ptr<FolderDates> dates = std::make_shared<FolderDates>(60, 1000, [this] { return Date(now); });
  std::vector<std::string> listed;
  std::vector<std::string> openedByPath;
};

TEST_F(FolderDatesTest, NewestAgreesWithFind) {
  const std::string root = makeTree();
  stamp(root + "/a/deep/f3", 50, 123456789);
  stamp(root + "/a/deep", 25);
  ::symlink("/", (root + "/b/link").c_str());
  stamp(root + "/b/link", 40);
  stamp(root + "/b", 15);

  const auto found = newest(root);
  ASSERT_TRUE(found);
  const std::string find =
      ScanTests::commandOutput("find '" + root + "' -xdev -printf '%T@\\n' | sort -n | tail -1");
  EXPECT_NEAR(found->unixSeconds(), std::strtod(find.c_str(), nullptr), 1e-6) << find;
  EXPECT_EQ(*found, Date::fromTimespec({static_cast<time_t>(kBase + 50), 123456789}));
  EXPECT_EQ(listed.size(), 4u);
  EXPECT_EQ(openedByPath, std::vector<std::string>{root}) << "every other folder is opened relative to its parent";
}

TEST_F(FolderDatesTest, FilesAndLinksAnswerWithTheirOwnTime) {
  const std::string file = scratch.write("file");
  stamp(file, 7);
  ::symlink(makeTree().c_str(), (scratch / "link").c_str());
  stamp(scratch / "link", 3);
  std::int64_t budget = 0;
  EXPECT_EQ(dates->newest(file, budget), at(7));
  EXPECT_EQ(dates->newest(scratch / "link", budget), at(3));
  EXPECT_EQ(dates->judge(file, {at(7), at(8)}, budget), true);
  EXPECT_EQ(dates->judge(file, {at(8), std::nullopt}, budget), false);
  EXPECT_EQ(budget, 0);
  EXPECT_TRUE(listed.empty());

  EXPECT_EQ(dates->newest(scratch / "missing", budget), std::nullopt);
  EXPECT_EQ(dates->judge(scratch / "missing", {}, budget), std::nullopt);
  EXPECT_EQ(budget, 0);
}

TEST_F(FolderDatesTest, JudgeStopsAtTheFirstDecidingDate) {
  const std::string root = makeTree();
  struct Case {
    std::optional<double> from, before;
    std::optional<bool> answer;
    std::optional<std::size_t> foldersListed;  // absent where it depends on the listing order
  };
  for (const Case& c : {
           Case{std::nullopt, 5, false, 0},   // before at the root's own time
           Case{3, 4, false, 0},              // before earlier than it
           Case{5, std::nullopt, true, 0},    // from at the root's own time
           Case{std::nullopt, std::nullopt, true, 4},
           Case{51, std::nullopt, false, 4},  // nothing reaches from
           Case{40, 60, true, 4},             // the newest (50) lies inside
           Case{20, 50, false, std::nullopt},  // f3 reaches before
       }) {
    dates->forget();
    listed.clear();
    DateBounds bounds;
    if (c.from) bounds.from = at(*c.from);
    if (c.before) bounds.before = at(*c.before);
    std::int64_t budget = 100;
    EXPECT_EQ(dates->judge(root, bounds, budget), c.answer) << c.from.value_or(-1) << " " << c.before.value_or(-1);
    if (c.foldersListed) {
      EXPECT_EQ(listed.size(), *c.foldersListed);
    }
  }

  // A deciding entry ends the listing: the subfolder beside it is never opened.
  stamp(scratch.write("early/late-file"), 60);
  scratch.folder("early/sub/more");
  stamp(scratch / "early/sub", 1);
  stamp(scratch / "early", 1);
  listed.clear();
  std::int64_t budget = 100;
  EXPECT_EQ(dates->judge(scratch / "early", {std::nullopt, at(60)}, budget), false);
  EXPECT_EQ(listed, std::vector<std::string>{scratch / "early"});
}

TEST_F(FolderDatesTest, TheBudgetBoundsTheListedEntries) {
  const std::string root = makeTree();
  std::int64_t budget = 7;
  EXPECT_EQ(dates->newest(root, budget), at(50));
  EXPECT_EQ(budget, 0);

  dates->forget();
  budget = 6;
  EXPECT_EQ(dates->newest(root, budget), std::nullopt);
  EXPECT_EQ(budget, -1);
  EXPECT_EQ(dates->judge(root, {}, budget), std::nullopt);
  EXPECT_EQ(budget, -2) << "an overdrawn counter pays one more entry and answers unknown";

  // What lists nothing still answers on an overdrawn counter.
  const std::string empty = scratch.folder("empty");
  stamp(empty, 3);
  EXPECT_EQ(dates->newest(empty, budget), at(3));
  EXPECT_EQ(dates->newest(root + "/f1", budget), at(10));
  EXPECT_EQ(budget, -2);
  std::int64_t plenty = 100;
  ASSERT_EQ(dates->newest(root + "/a", plenty), at(50));
  EXPECT_EQ(dates->newest(root + "/a", budget), at(50)) << "remembered";
  EXPECT_EQ(budget, -2);

  std::int64_t floor = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(dates->newest(root, floor), std::nullopt);
  EXPECT_EQ(floor, std::numeric_limits<std::int64_t>::min()) << "the counter does not wrap";
}

TEST_F(FolderDatesTest, RememberedAnswersAreFreshForTrustedFor) {
  const std::string root = makeTree();
  now = 1000;
  ASSERT_EQ(newest(root), at(50));
  ASSERT_EQ(listed.size(), 4u);

  // Within trustedFor: no listing, no budget, no cancellation test, subfolders included.
  now = 1059.5;
  int cancelAsked = 0;
  std::int64_t budget = 0;
  const auto cancel = [&] { return ++cancelAsked > 0; };
  EXPECT_EQ(dates->newest(root, budget, cancel), at(50));
  EXPECT_EQ(dates->newest(root + "/a/deep", budget, cancel), at(50));
  EXPECT_EQ(dates->judge(root + "/b", {at(14), std::nullopt}, budget, cancel), true);
  EXPECT_EQ(budget, 0);
  EXPECT_EQ(cancelAsked, 0);
  EXPECT_EQ(listed.size(), 4u);

  // What changed meanwhile is not seen until the answer goes stale.
  stamp(scratch.write("root/b/new"), 70);
  stamp(root + "/b", 15);
  EXPECT_EQ(newest(root), at(50));
  now = 1060;
  EXPECT_EQ(newest(root), at(70));
  EXPECT_EQ(listed.size(), 8u);

  now = 999;  // the clock went back: entries read "later" are not trusted
  EXPECT_EQ(newest(root), at(70));
  EXPECT_EQ(listed.size(), 12u);

  dates->forget();
  EXPECT_EQ(newest(root), at(70));
  EXPECT_EQ(listed.size(), 16u);
}

TEST_F(FolderDatesTest, ARememberedSubfolderIsNotWalkedAgain) {
  const std::string root = makeTree();
  ASSERT_EQ(newest(root + "/a"), at(50));
  listed.clear();
  EXPECT_EQ(newest(root), at(50));
  EXPECT_EQ(listed, (std::vector<std::string>{root, root + "/b"}));
}

TEST_F(FolderDatesTest, TheCacheKeepsAtMostFiftyThousandFolders) {
  if (!Testing::canUseMountNamespaces()) GTEST_SKIP() << "mount namespaces are refused here";
  // 50,000 folders on a tmpfs of a private mount namespace: made and gone in no time.
  const std::string base = scratch.folder("memory");
  const int status = Testing::inChild([&] {
    if (!Testing::enterPrivateMountNamespace()) return 90;
    if (::mount("kelvra-dates", base.c_str(), "tmpfs", 0, "size=64m,nr_inodes=60000") != 0) return 91;
    const std::string big = base + "/big";
    ::mkdir(big.c_str(), 0755);
    const int fd = ::open(big.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < 49998; ++i)
      if (::mkdirat(fd, std::to_string(i).c_str(), 0755) != 0) return 92;
    ::close(fd);
    ::mkdir((base + "/old").c_str(), 0755);
    ::mkdir((base + "/old/o").c_str(), 0755);
    now = 0;
    if (!newest(base + "/old")) return 1;  // two entries, stale from now on

    // 49,998 subfolders fill the cache to 50,000: remembering "big" first drops the two stale ones.
    now = 100;
    std::int64_t budget = 100000;
    if (!dates->newest(big, budget)) return 2;
    listed.clear();
    if (!newest(big) || !newest(big + "/0") || !listed.empty()) return 3;

    // Full again and nothing stale: the whole cache goes before the new entry is kept.
    if (!newest(base + "/old")) return 4;
    listed.clear();
    if (!newest(base + "/old") || !listed.empty()) return 5;
    if (!newest(big + "/0") || listed != std::vector<std::string>{big + "/0"}) return 6;
    return 0;
  });
  if (status == 90 || status == 91) GTEST_SKIP() << "mounting is refused here";
  EXPECT_EQ(status, 0);
}

TEST_F(FolderDatesTest, CancellationIsAskedBeforeEachFolder) {
  const std::string root = makeTree();
  int asked = 0;
  std::int64_t budget = 100;
  EXPECT_EQ(dates->newest(root, budget, [&] { return ++asked == 2; }), std::nullopt);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(listed.size(), 1u) << "the root was listed, the next folder never opened";
  asked = 0;
  EXPECT_EQ(dates->newest(root, budget, [&] { return ++asked == 5; }), at(50)) << "four folders, four questions";
}

TEST_F(FolderDatesTest, AnUnreadableSubfolderMakesTheAnswerUnknown) {
  const std::string root = makeTree();
  ::chmod((root + "/a/deep").c_str(), 0700);
  stamp(root + "/a/deep", 25);
  stamp(root + "/a", 20);
  const int status = Testing::asUser(nobody, nogroup, [&] {
    std::int64_t budget = 100;
    if (dates->newest(root, budget)) return 1;
    if (dates->judge(root, {std::nullopt, at(25)}, budget) != false) return 2;  // f2 (30) settles first
    listed.clear();
    // The whole sibling was remembered; the folders above the unreadable one were not.
    if (dates->newest(root + "/b", budget) != at(15) || !listed.empty()) return 3;
    if (dates->newest(root + "/a", budget) || listed.empty()) return 4;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(FolderDatesTest, MountPointsGiveTheirOwnTimeButAreNotDescended) {
  if (!Testing::canUseMountNamespaces()) GTEST_SKIP() << "mount namespaces are refused here";
  const std::string root = makeTree();
  const std::string volume = scratch.folder("root/volume");
  const std::string loop = scratch.folder("root/a/loop");
  const int status = Testing::inChild([&] {
    if (!Testing::enterPrivateMountNamespace()) return 90;
    if (::mount("kelvra-dates", volume.c_str(), "tmpfs", 0, "size=1m") != 0) return 91;
    if (::mount(root.c_str(), loop.c_str(), nullptr, MS_BIND, nullptr) != 0) return 92;  // the walk's own ancestor
    const int fd = ::open((volume + "/inside").c_str(), O_CREAT | O_WRONLY, 0644);
    ::close(fd);
    const timespec late{static_cast<time_t>(kBase + 90), 0}, mid{static_cast<time_t>(kBase + 45), 0};
    const timespec lateTimes[2] = {late, late}, midTimes[2] = {mid, mid};
    ::utimensat(AT_FDCWD, (volume + "/inside").c_str(), lateTimes, 0);
    ::utimensat(AT_FDCWD, volume.c_str(), midTimes, 0);  // the mounted root's own time
    stamp(root + "/a", 20);
    stamp(root, 5);
    std::int64_t budget = 1000;
    if (dates->newest(root, budget) != at(50)) return 1;
    for (const std::string& path : listed)
      if (path.find("/volume") != std::string::npos || path.find("/loop") != std::string::npos) return 2;
    ::utimensat(AT_FDCWD, volume.c_str(), lateTimes, 0);
    dates->forget();
    return dates->newest(root, budget) == at(90) ? 0 : 3;
  });
  if (status == 90 || status == 91) GTEST_SKIP() << "mounting is refused here";
  EXPECT_EQ(status, 0);
}

TEST_F(FolderDatesTest, ARootReplacedDuringTheWalkIsUnknown) {
  // One subfolder only, so that nothing but the climb back can notice the swap.
  const std::string root = scratch.folder("solo");
  scratch.write("solo/a/deep/file");
  scratch.folder("aside");
  FolderDatesHooks::setOnDirectory(*dates, [&](const std::string& path) {
    if (path != root + "/a/deep") return;
    // The walk stands in "a": move it out, and put a new folder where the root was.
    std::filesystem::rename(root + "/a", scratch / "aside/a");
    std::filesystem::rename(root, scratch / "old-root");
    std::filesystem::create_directory(root);
  });
  std::int64_t budget = 100;
  EXPECT_EQ(dates->newest(root, budget), std::nullopt);
}

TEST_F(FolderDatesTest, AMovedSubfolderClimbsBackByThePath) {
  const std::string root = makeTree();
  scratch.folder("aside");
  FolderDatesHooks::setOnDirectory(*dates, [&](const std::string& path) {
    if (path == root + "/a/deep") std::filesystem::rename(root + "/a", scratch / "aside/a");
  });
  std::int64_t budget = 100;
  EXPECT_EQ(dates->newest(root, budget), at(50)) << "\"..\" of the moved folder is not the root; its path is";
}

TEST_F(FolderDatesTest, SubfolderPathsJoinTheRootAsGiven) {
  makeTree();
  std::int64_t budget = 100;
  ASSERT_EQ(dates->newest(scratch / "root/", budget), at(50));
  EXPECT_NE(std::find(listed.begin(), listed.end(), scratch / "root//a"), listed.end());
  listed.clear();
  EXPECT_EQ(newest(scratch / "root/a"), at(50)) << "cached under the texts walked, so this one is not";
  EXPECT_FALSE(listed.empty());

  // "/" is joined without a second slash. A budget of exactly the root's listing makes
  // the walk open one subfolder and stop there.
  listed.clear();
  std::int64_t rootEntries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/")) ++rootEntries;
  FolderDates fresh(60, 0);
  watch(fresh);
  std::int64_t exact = rootEntries;
  fresh.newest("/", exact);
  ASSERT_GE(listed.size(), 2u);
  EXPECT_EQ(listed[0], "/");
  EXPECT_EQ(listed[1].rfind("/", 0), 0u);
  EXPECT_NE(listed[1][1], '/');
}

TEST_F(FolderDatesTest, EveryDescriptorIsClosedOnEveryOutcome) {
  const std::string root = makeTree();
  const int before = openDescriptors();
  std::int64_t budget = 3;
  EXPECT_EQ(dates->newest(root, budget), std::nullopt);
  budget = 100;
  EXPECT_EQ(dates->judge(root, {std::nullopt, at(30)}, budget), false);
  EXPECT_EQ(dates->newest(root, budget), at(50));
  EXPECT_EQ(openDescriptors(), before);
}

using DeepFolderDates = ScanTests::DeepScratch;

TEST_F(DeepFolderDates, FoldersBeyondThePathLimit) {
  const std::string deep = ScanTests::makeDeepChain(scratch.path(), 60, 99);
  ASSERT_GT(deep.size(), static_cast<std::size_t>(PATH_MAX));

  FolderDates dates(60, 1000, [] { return Date(0); });
  std::vector<std::string> byPath;
  std::size_t folders = 0;
  FolderDatesHooks::setOnOpenByPath(dates, [&](const std::string& path) { byPath.push_back(path); });
  FolderDatesHooks::setOnDirectory(dates, [&](const std::string&) { ++folders; });
  std::int64_t budget = 1000;
  const auto top = dates.newest(scratch.path(), budget);
  ASSERT_TRUE(top);
  const std::string find = ScanTests::commandOutput("find '" + scratch.path() + "' -printf '%T@\\n' | sort -n | tail -1");
  EXPECT_NEAR(top->unixSeconds(), std::strtod(find.c_str(), nullptr), 1e-6);
  EXPECT_EQ(byPath, std::vector<std::string>{scratch.path()}) << "climbing back goes by \"..\"";
  EXPECT_EQ(folders, 61u);

  dates.forget();
  byPath.clear();
  EXPECT_TRUE(dates.newest(deep, budget)) << "a root too long for one open is reached through its parent";
  EXPECT_EQ(byPath, std::vector<std::string>{deep});
}

}  // namespace
