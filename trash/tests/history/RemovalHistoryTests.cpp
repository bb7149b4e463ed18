#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <thread>

#include "platform/FileIO.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "testsupport/Child.h"
#include "testsupport/Scratch.h"
#include "testsupport/Watchdog.h"
#include "trash/RemovalHistory.h"

namespace {
using TrashKit::RemovalHistory;
using TrashKit::RemovalRecord;
using TrashKit::TrashReceipt;
using Platform::Date;

// 2026-12-15T04:16:03.123Z
const Date batchDate = Date::fromUnix(1797308163.123);
// In seconds, the unit in which numbers are added to a Date.
constexpr double day = 86400;

// Sorted because directory iteration promises no order. Hidden files are listed too, so a leftover
// temporary file would make the comparisons fail. A missing folder throws.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Uses lstat so that a symbolic link gives its own inode and not its target's. A missing file
// gives 0, which is what the fixture records for an item that is gone.
std::uint64_t inodeOf(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// A file that cannot be read looks the same as an empty one here.
std::string contents(const std::string& path) {
  auto bytes = Platform::readWholeFile(path);
  return bytes ? *bytes : "";
}

struct Fixture {
  // The order of these members matters: `folder` is built from `scratch` and `history` from
  // `folder`, and members are initialised in the order they are declared.
  Testing::ScratchFolder scratch;
  std::string folder = scratch / "Removals";
  std::shared_ptr<RemovalHistory> history = RemovalHistory::make(folder);

  // A record dated `date` whose items lie in the Trash at the given names; "" makes an
  // item whose Trash file does not exist.
  RemovalRecord saved(Date date, const std::vector<std::string>& trashNames) {
    RemovalRecord record;
    record.id = Platform::Uuid::random();
    record.date = date;
    for (const auto& name : trashNames) {
      // The "gone" path is never written, so the item has a plausible Trash path with nothing at
      // it.
      const std::string trashed = name.empty() ? scratch / ".Trash/gone" : scratch.write(".Trash/" + name, "x");
      record.items.push_back({"/Users/ann/" + name, trashed, 1, false, inodeOf(trashed), std::nullopt, std::nullopt});
    }
    // EXPECT rather than ASSERT, since a fatal GoogleTest assertion can only be used in a function
    // returning void.
    EXPECT_TRUE(history->save(record));
    return record;
  }
};

TEST(RemovalHistory, SaveWritesOneFileNamedByDateWithMillisecondsAndId) {
  Fixture f;
  RemovalRecord empty;
  empty.date = batchDate;
  // A record without items is refused before anything touches the disk, so not even the folder
  // appears.
  EXPECT_FALSE(f.history->save(empty));
  EXPECT_FALSE(std::filesystem::exists(f.folder));

  const auto record = f.saved(batchDate, {"a"});
  const std::string name = "2026-12-15T04-16-03-123Z-" + record.id.uuidString() + ".json";
  ASSERT_EQ(namesIn(f.folder), std::vector<std::string>{name});
  // 24 characters of date, a dash, 36 of the id and 5 of ".json" make 66. The fixed width of the
  // date lets file names sort by time.
  EXPECT_EQ(name.size(), 66u);
  EXPECT_EQ(contents(f.folder + "/" + name), record.encoded());
}

TEST(RemovalHistory, SavingARecordReadBackRewritesItsOwnFile) {
  Fixture f;
  f.saved(batchDate, {"a"});
  auto back = f.history->records().at(0);
  // A name made afresh from this date would end its time in 000 instead of 123. Saving must
  // therefore find the file the record already has, or there would be two files for one id.
  ASSERT_EQ(back.date, Date::fromUnix(1797308163));  // the milliseconds are gone
  back.subject = "changed";
  ASSERT_TRUE(f.history->save(back));
  ASSERT_EQ(namesIn(f.folder).size(), 1u);
  EXPECT_EQ(f.history->records().at(0).subject, "changed");
}

TEST(RemovalHistory, RecordsAreNewestFirstAndSkipWhatCannotBeRead) {
  Fixture f;
  const auto older = f.saved(batchDate - day, {"a"});
  const auto newer = f.saved(batchDate, {"b"});
  // Same date as `newer`: the greater file name comes first.
  RemovalRecord twin = newer;
  // An id of leading Fs sorts above practically any random one, which settles the order of the two
  // equal dates.
  twin.id = *Platform::Uuid::parse("FFFFFFFF-0000-4000-8000-000000000000");
  ASSERT_TRUE(f.history->save(twin));
  RemovalRecord newerFormat = newer;
  newerFormat.id = Platform::Uuid::random();
  newerFormat.formatVersion = 2;
  // The first two files hold a valid record and are passed over for their names alone. The other
  // two have a fitting name and are passed over for their content.
  f.scratch.write("Removals/.hidden.json", older.encoded());
  f.scratch.write("Removals/other.txt", older.encoded());
  f.scratch.write("Removals/broken.json", "{");
  const std::string future = f.scratch.write("Removals/future.json", newerFormat.encoded());

  const auto records = f.history->records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].id, twin.id);
  EXPECT_EQ(records[1].id, newer.id);
  EXPECT_EQ(records[2].id, older.id);

  // Even 1000 days on, pruning leaves a record of a newer format in place, because it cannot judge
  // what it cannot read.
  f.history->prune(batchDate + 1000 * day, 0);
  EXPECT_TRUE(std::filesystem::exists(future));
}

TEST(RemovalHistory, RecordWritesAFreshRecordOfTheReceiptsOrNothing) {
  Fixture f;
  EXPECT_FALSE(f.history->record({}, "Scan", "Files", batchDate));
  TrashReceipt receipt{"/Users/ann/x", f.scratch.write(".Trash/x"), 7, false, 3, std::nullopt, std::string("dock")};
  const auto record = f.history->record({receipt}, "Scan", std::nullopt, batchDate);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->source, "Scan");
  // The receipt's dock data is not copied into the new record; attachDock adds it in a step of its
  // own.
  EXPECT_EQ(record->items, (std::vector<RemovalRecord::Item>{{"/Users/ann/x", receipt.trashedPath, 7, false, 3,
                                                              std::nullopt, std::nullopt}}));
  // The same receipts at the same date still make a record with a new id.
  EXPECT_NE(f.history->record({receipt}, {}, {}, batchDate)->id, record->id);

  // A folder that cannot be made: nothing written, nothing answered.
  auto blocked = RemovalHistory::make(f.scratch.write("file") + "/Removals");
  EXPECT_FALSE(blocked->record({receipt}, {}, {}, batchDate));
  EXPECT_FALSE(blocked->save(*record));
}

TEST(RemovalHistory, PruneKeepsTheNewestFiveHundredWhateverTheirAge) {
  Fixture f;
  // Written straight to their files: 501 atomic saves would spend the time in fsync.
  const std::string kept = f.scratch.write(".Trash/kept");
  for (int i = 0; i < 501; ++i) {
    RemovalRecord record;
    record.id = Platform::Uuid::random();
    // One second apart, so the order is definite and the record of i = 500 is the oldest.
    record.date = batchDate - i;
    record.items.push_back({"/Users/ann/kept", kept, 1, false, inodeOf(kept), std::nullopt, std::nullopt});
    f.scratch.write("Removals/" + TrashKit::removalRecordFileName(record), record.encoded());
  }
  const auto oldest = f.history->records().back();
  // All records are young and their one shared item is still in the Trash, so only the limit on
  // their number can remove anything: 501 become 500.
  f.history->prune(batchDate, 5000);
  const auto records = f.history->records();
  ASSERT_EQ(records.size(), 500u);
  EXPECT_TRUE(std::none_of(records.begin(), records.end(), [&](const auto& r) { return r.id == oldest.id; }));
}

TEST(RemovalHistory, PruneOfOldRecordsByWhatIsStillInTheTrash) {
  // Records dated `batchDate` are 91 days old here and get looked at, while the one of 89 days
  // does not. The age limit lies between the two.
  const Date now = batchDate + 91 * day;
  struct Case {
    const char* what;
    Date date;
    std::vector<std::string> items;  // "" is an item no longer in the Trash
    // How many items one prune may check. Each check costs one, whatever it finds.
    std::int64_t budget;
    bool removed;
    std::optional<std::int64_t> knownGone;
  };
  // `knownGone` counts the gone items from the front, up to the first that is still there or the
  // end of the budget. For {"", "", "here", ""} it is 2, and the last item is never reached. A
  // record is deleted only when the count reaches all of its items.
  const Case cases[] = {
      {"young record is not looked at", now - 89 * day, {"", ""}, 5000, false, std::nullopt},
      {"all gone", batchDate, {"", ""}, 5000, true, std::nullopt},
      {"gone up to an item still there", batchDate, {"", "", "here", ""}, 5000, false, 2},
      {"budget spent on the first", batchDate, {"", ""}, 1, false, 1},
      {"budget of zero", batchDate, {"", ""}, 0, false, std::nullopt},
      {"first still there", batchDate, {"here", ""}, 5000, false, std::nullopt},
      {"unmounted volume counts as there", batchDate, {"", "/Volumes/KelvraNotMounted/.Trashes/501/x"}, 5000, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    std::vector<std::string> names;
    // A path on an unmounted volume is first saved as a gone item, since no file can be written
    // there. The real path is put in afterwards and the record saved again to the same file.
    for (const auto& item : c.items) names.push_back(item.starts_with("/") ? "" : item);
    auto record = f.saved(c.date, names);
    for (size_t i = 0; i < c.items.size(); ++i)
      if (c.items[i].starts_with("/")) record.items[i].trashedPath = c.items[i];
    ASSERT_TRUE(f.history->save(record));
    const auto before = namesIn(f.folder);
    const std::string file = f.folder + "/" + before.at(0);
    const std::string bytes = contents(file);

    f.history->prune(now, c.budget);
    if (c.removed) {
      EXPECT_TRUE(namesIn(f.folder).empty());
      continue;
    }
    ASSERT_EQ(namesIn(f.folder), before);
    EXPECT_EQ(RemovalRecord::decoded(contents(file)).knownGone, c.knownGone);
    // With nothing learned, the file must not be rewritten, so its bytes are compared and not just
    // its meaning.
    if (!c.knownGone) {
      EXPECT_EQ(contents(file), bytes);
    }
  }
}

TEST(RemovalHistory, PruneCountsRestoredAndReplacedItemsAsGoneAndResumesWhereItStopped) {
  Fixture f;
  auto record = f.saved(batchDate, {"a", "b", "c", "d"});
  // The files of "a" and "b" both still exist. The first counts as gone for its restored date, the
  // second because the inode at its path is not the recorded one, and "c" then stops the count at
  // 2.
  record.items[0].restored = batchDate;
  record.items[1].inode = *record.items[1].inode + 1;  // something else has its name now
  ASSERT_TRUE(f.history->save(record));
  const Date now = batchDate + 100 * day;
  f.history->prune(now, 5000);
  EXPECT_EQ(f.history->records().at(0).knownGone, 2);

  // From index 2 on, one check is enough for "c"; starting again at 0 would spend it on "b".
  ::unlink(record.items[2].trashedPath.c_str());
  f.history->prune(now, 1);
  EXPECT_EQ(f.history->records().at(0).knownGone, 3);
}

TEST(RemovalHistory, MarkRestoredAndAttachDockChangeOnlyMatchingItems) {
  Fixture f;
  const auto record = f.saved(batchDate, {"a", "b"});
  const auto other = f.saved(batchDate - 1, {"c"});
  auto a = record.items[0].receipt(record.id);
  auto b = record.items[1].receipt(record.id);

  // The receipt names the record that holds only "c", so its paths match no item there, and the
  // record that does hold them is not the one named.
  f.history->markRestored({record.items[0].receipt(other.id)}, batchDate + 5);  // wrong record
  TrashReceipt unrecorded = a;
  unrecorded.record.reset();
  f.history->markRestored({unrecorded}, batchDate + 5);
  b.originalPath = "/elsewhere";  // same Trash name, another origin: not this item
  f.history->markRestored({a, b}, batchDate + 5);
  auto records = f.history->records();
  // Five seconds after the batch is 1797308168.123, and storing drops the fraction.
  EXPECT_EQ(records[0].items[0].restored, Date::fromUnix(1797308168));
  EXPECT_FALSE(records[0].items[1].restored);
  EXPECT_EQ(records[1].items, other.items);

  a.dock = "tiles";
  b.dock = std::nullopt;
  // `b` still carries the changed original path, so only "a" gets its dock data.
  f.history->attachDock({a, b});
  records = f.history->records();
  EXPECT_EQ(records[0].items[0].dock, "tiles");
  EXPECT_FALSE(records[0].items[1].dock);
}

// The history's notification: posted once per change, later, on the main queue. The
// queue runs for good, so the case runs in a child that ends through exitProcess.
TEST(RemovalHistory, AnnouncesChangesOnceOnTheMainQueueNeverInsideTheCall) {
  Fixture f;
  const std::string trashed = f.scratch.write(".Trash/x");
  const int status = Testing::inChild([&]() -> int {
    // Static, so the blocks below can use the counters without capturing them, and none of them
    // depends on this function's frame.
    static Testing::Watchdog watchdog(30);
    static int posts = 0;
    static std::thread::id postedOn;
    static const std::thread::id mainThread = std::this_thread::get_id();
    Platform::NotificationCenter::defaultCenter().addObserver(
        RemovalHistory::didChange, [history = f.history.get()](const Platform::Notification& note) {
          if (note.object.get() == history) ++posts;
          postedOn = std::this_thread::get_id();
        });
    auto& queue = Platform::MainQueue::shared();
    // Called from another thread: a post made inside the call would run on that thread.
    std::thread([&] {
      TrashReceipt receipt{"/Users/ann/x", trashed, 1, false, std::nullopt, std::nullopt, std::nullopt};
      const auto record = f.history->record({receipt}, {}, {}, batchDate);
      receipt.record = record->id;
      receipt.originalPath = "/nowhere";
      f.history->markRestored({receipt}, batchDate);  // matches nothing: no announcement
      // Queued after both calls, so an announcement they queued runs before this check, given that
      // the queue keeps its order. The exit status tells what went wrong: 10 for no post, 11 for
      // one on the wrong thread, 12 for two.
      queue.async([] { Platform::exitProcess(posts == 1 && postedOn == mainThread ? 0 : 10 + posts); });
    }).detach();
    queue.run();
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
