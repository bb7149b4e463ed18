/*
 * Tests moving a plan of items to the Trash, recording the receipts in a history, and undoing
 * them, against real files in a scratch home. Items the user may move go straight through the
 * service; root's go to a mover, here a fake one that performs its renames as root and can be told
 * to refuse or to answer wrongly. Tests that depend on permissions run in a forked child which
 * acts as an ordinary user but can become root again, so the test program itself has to start as
 * root. The mover and the helper setting are shared by all services and are reset around each
 * test.
 */
#include "trash/TrashService.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "testsupport/Child.h"
#include "testsupport/Scratch.h"
#include "trash/EarlierRemovals.h"
#include "trash/PrivilegedTrashMove.h"

namespace {
using namespace TrashKit;
namespace PL = Platform::PropertyList;
using Platform::FileManager;

// Used as a bare number for changing owners and process ids, neither of which needs an account of
// that id to exist.
constexpr uid_t user = 4243;

// A check inside a forked child: says what failed on stderr and ends the child with 1.
#define CHILD_EXPECT(...)                                                          \
  do {                                                                             \
    if (!(__VA_ARGS__)) {                                                          \
      std::fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #__VA_ARGS__); \
      return 1;                                                                    \
    }                                                                              \
  } while (0)

// Runs `body` as `user` with root kept as the saved user id, so that a fake mover can do
// as root what the helper would, while every check of the service runs as the user.
int asUserKeepingRoot(const std::function<int()>& body) {
  return Testing::inChild([&] {
    // The order matters: groups can be dropped only while the process is still root, so the user
    // id comes last. The third argument 0 is the saved id, which later allows the way back to
    // root. The result 100 sets a failed switch apart from the 1 of a failed check.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, 0) != 0 || ::setresuid(user, user, 0) != 0)
      return 100;
    return body();
  });
}

// Changes the effective id only, for as long as the object lives. It works because the saved id is
// still 0, so it is of use only inside asUserKeepingRoot; the destructor returns to the user on
// every way out of the scope.
struct AsRoot {
  AsRoot() { (void)::seteuid(0); }
  ~AsRoot() { (void)::seteuid(user); }
};

void chownTree(const std::string& root) {
  // The root is done by itself because the directory iterator lists only what is below it. lchown
  // changes a symbolic link itself and not what it points to.
  ASSERT_EQ(::lchown(root.c_str(), user, user), 0);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    ASSERT_EQ(::lchown(entry.path().c_str(), user, user), 0);
}

// Does what the helper does with an item: renames it into the Trash under the first free
// numbered name.
PrivilegedMover::Result helperMove(const std::string& path, const std::string& home) {
  const std::string name = std::filesystem::path(path).filename();
  for (int n = 1; n <= 200; ++n) {
    const std::string target = home + "/.Trash/" + PrivilegedTrash::numbered(name, n);
    // The rename refuses to replace an existing item, so trying and failing with EEXIST is the
    // test for a free name, with no gap between looking and moving. If late.txt is already in the
    // Trash, the second round yields late 2.txt. Any other error ends the search, since another
    // name would not cure it.
    const int error = Platform::renameExclusiveNoFollow(path, target);
    if (error == 0) return target;
    if (error != EEXIST) break;
  }
  return PrivilegedTrash::Failure{"the fake helper could not move it"};
}

// A mover that runs its moves as root. Each item's fate is chosen by `move`.
struct FakeMover : PrivilegedMover {
  bool available = true;
  std::function<bool(const DeletionCandidate&)> takesItem = [](const DeletionCandidate&) { return true; };
  // Has no default. Calling it unset throws, so a mover that is unavailable or declines items also
  // shows that it is never asked to move any.
  std::function<Result(const DeletionCandidate&)> move;
  // An empty result means success and a string is the reason for failure. Tests may replace this
  // function to make the answer disagree with what was done on disk.
  std::function<std::optional<std::string>(const std::string&, const std::string&)> back =
      [](const std::string& trashed, const std::string& original) -> std::optional<std::string> {
    if (Platform::renameExclusiveNoFollow(trashed, original) == 0) return std::nullopt;
    return "the fake helper could not put it back";
  };
  std::vector<std::vector<DeletionCandidate>> batches;
  std::vector<std::string> putBacks;

  bool isAvailable() const override { return available; }
  bool takes(const DeletionCandidate& candidate, const std::string&, const std::optional<std::string>&) const override {
    return takesItem(candidate);
  }
  std::vector<Result> moveToTrash(const std::vector<DeletionCandidate>& candidates) override {
    // Root for the whole batch. The batch is noted before the moves, and the results match the
    // candidates one for one in the same order.
    AsRoot root;
    batches.push_back(candidates);
    std::vector<Result> results;
    for (const DeletionCandidate& candidate : candidates) results.push_back(move(candidate));
    return results;
  }
  std::optional<std::string> putBack(const std::string& trashed, const std::string& original) override {
    AsRoot root;
    // Noted before the attempt, so the list also holds items whose return failed.
    putBacks.push_back(trashed);
    return back(trashed, original);
  }
};

PL::Value tile(const std::string& path) {
  return PL::Dictionary{{"tile-data", PL::Dictionary{{"file-data", PL::Dictionary{{"_CFURLString", path},
                                                                                  {"_CFURLStringType", 0}}}}},
                        {"tile-type", "file-tile"}};
}

class TrashServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opens the scratch folder for passing through, as a child running as the ordinary user has to
    // reach the home and the shared folder inside it.
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
    TrashService::setPrivilegedMover(nullptr);
    TrashService::setHelperCanBeAllowed(false);
  }
  // Reset here as well as in SetUp because a mover or setting left behind would outlive the
  // fixture and act on tests elsewhere in the program.
  void TearDown() override {
    TrashService::setPrivilegedMover(nullptr);
    TrashService::setHelperCanBeAllowed(false);
  }

  // The Dock of the fixture's home with one tile, for `app`.
  void writeDock(const std::string& app) {
    scratch.folder("home/Library/Preferences");
    const PL::Dictionary root{{"persistent-apps", PL::Array{tile(app)}}, {"recent-apps", PL::Array{}}};
    ASSERT_EQ(Platform::writeFileAtomically(home + "/Library/Preferences/test.dock.plist", *PL::encode(PL::Value(root)),
                                            0600),
              0);
  }
  std::vector<std::string> dockApps() const {
    // Expects writeDock to have run: a missing file makes value throw instead of giving an empty
    // list.
    const auto bytes = Platform::readWholeFile(home + "/Library/Preferences/test.dock.plist");
    const auto value = PL::decode(bytes.value());
    std::vector<std::string> apps;
    for (const auto& item : *value->as<PL::Dictionary>()->at("persistent-apps").as<PL::Array>())
      apps.push_back(DockTiles::path(item).value_or("-"));
    return apps;
  }

  // Each call opens the same folder anew, so a second history made this way shows what has really
  // been written to disk.
  std::shared_ptr<RemovalHistory> makeHistory() { return RemovalHistory::make(home + "/Removals"); }
  DeletionPlan planOf(const std::vector<DeletionCandidate>& allowed) { return {allowed, {}}; }

  Testing::ScratchFolder scratch;
  // Depends on the scratch folder declared above it, and the dock below depends on home, so the
  // three must keep this order. The dock's callback holds this and counts restarts for the current
  // test.
  const std::string home = scratch.folder("home");
  int dockRestarts = 0;
  std::shared_ptr<DockTiles> dock = std::make_shared<DockTiles>("test.dock", [this] { ++dockRestarts; }, home);
};

TEST_F(TrashServiceTest, EmptyAndRefusedOnlyPlansMoveNothingAndSayNothing) {
  TrashService service(FileManager::defaultManager(), 5, nullptr, makeHistory());
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;
  const auto record = [&](std::int64_t done, std::int64_t total) { calls.emplace_back(done, total); };

  const TrashOutcome empty = service.trash({}, std::nullopt, std::nullopt, home, std::nullopt, record);
  // Progress is reported once, as 0 of 0, even though there is nothing to move.
  EXPECT_EQ(calls, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 0}}));
  EXPECT_EQ(empty, TrashOutcome{});

  const std::string file = scratch.write("home/Documents/keep.txt", "x");
  const DeletionPlan refusedOnly{{}, {{{file, 1, false}, DeletionRefusal::protectedFolder}}};
  // An item the plan had already refused is not reported again as a failure, so the outcome equals
  // a default one and there is no batch to undo.
  EXPECT_EQ(service.trash(refusedOnly, std::nullopt, std::nullopt, home, std::nullopt), TrashOutcome{});
  EXPECT_EQ(::access(file.c_str(), F_OK), 0);
  EXPECT_FALSE(service.canUndo());
  EXPECT_TRUE(makeHistory()->records().empty());
}

// The journal is rewritten after a receipt only when its last try is 0.5 s old, and
// written once more at the end; what is on disk is seen from the progress callback.
TEST_F(TrashServiceTest, JournalWritesAreSpacedByHalfASecondPlusAFinalWrite) {
  struct Case {
    const char* name;
    double step;  // how far the clock moves on each reading
    std::vector<std::size_t> onDiskAtProgress;
  };
  // Progress is called four times: before the first item and after each of the three. With a
  // standing clock the first receipt is written and the next two wait, hence 0, 1, 1, 1, until the
  // final write brings all three. With 0.5 s per reading a write is due after every receipt, hence
  // 0, 1, 2, 3.
  for (const Case& c : {Case{"quick", 0.0, {0, 1, 1, 1}}, Case{"slow", 0.5, {0, 1, 2, 3}}}) {
    SCOPED_TRACE(c.name);
    Testing::ScratchFolder dir;
    const std::string folderHome = dir.folder("home");
    const auto history = RemovalHistory::make(folderHome + "/Removals");
    TrashService service(FileManager::defaultManager(), 5, nullptr, history);
    double clock = 1000;
    // The clock moves forward by one step on each reading, so the spacing is decided by the test
    // and not by how fast the machine runs.
    service.setClock([&] { return Platform::Date(clock += c.step); });
    std::vector<DeletionCandidate> items;
    for (const char* name : {"a", "b", "c"}) items.push_back({dir.write(std::string("home/") + name, "x"), 1, false});

    std::vector<std::size_t> onDisk;
    const auto outcome = service.trash(planOf(items), "cleaner", "three files", folderHome, std::nullopt,
                                       [&](std::int64_t, std::int64_t) {
                                         // Looks into the history while the removal is still under
                                         // way. Before the first receipt there is no record at
                                         // all, which counts as 0.
                                         const auto records = history->records();
                                         onDisk.push_back(records.empty() ? 0 : records[0].items.size());
                                       });
    EXPECT_EQ(onDisk, c.onDiskAtProgress);
    const auto records = history->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].items.size(), 3u);
    EXPECT_EQ(records[0].source, "cleaner");
    EXPECT_EQ(records[0].subject, "three files");
    ASSERT_EQ(outcome.receipts.size(), 3u);
    for (const TrashReceipt& receipt : outcome.receipts) EXPECT_EQ(receipt.record, records[0].id);
    EXPECT_EQ(outcome.unrecorded, 0);
  }
}

TEST_F(TrashServiceTest, WithoutAWorkingHistoryItemsStillMoveAndCanBeUndone) {
  // The parent is a plain file, so no folder can be created below it, not even by root. This makes
  // the history fail to write without touching permissions.
  const std::string blocked = scratch.write("not-a-folder") + "/Removals";
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "history that cannot be written" : "no history");
    TrashService service(FileManager::defaultManager(), 5, nullptr,
                         failing ? RemovalHistory::make(blocked) : nullptr);
    const DeletionCandidate a{scratch.write("home/a.txt", "x"), 3, false}, b{scratch.folder("home/b"), 5, true};
    const TrashOutcome outcome = service.trash(planOf({a, b}), std::nullopt, std::nullopt, home, std::nullopt);
    ASSERT_EQ(outcome.receipts.size(), 2u);
    EXPECT_TRUE(outcome.failures.empty());
    for (const TrashReceipt& receipt : outcome.receipts) EXPECT_EQ(receipt.record, std::nullopt);
    // Having no history is a choice, so nothing counts as unrecorded. With a history that fails,
    // both receipts are counted, yet the items have moved all the same.
    EXPECT_EQ(outcome.unrecorded, failing ? 2 : 0);
    // The sum of the sizes given in the plan, 3 + 5, not of what is on disk, where the file holds
    // one byte.
    EXPECT_EQ(outcome.reclaimedBytes(), 8);
    EXPECT_EQ(service.batches(), std::vector<Platform::Uuid>{*outcome.batch});
    // Undo needs only the receipts kept in memory, so it works in both cases although nothing was
    // recorded.
    EXPECT_EQ(service.undoLast().restored.size(), 2u);
    EXPECT_EQ(::access(a.path.c_str(), F_OK), 0);
    EXPECT_EQ(::access(b.path.c_str(), F_OK), 0);
  }
}

TEST_F(TrashServiceTest, TheUndoStackKeepsTheNewestBatchesUpToItsDepth) {
  // With depth 2 the third batch pushes out the first. Depths 0 and -1 both keep nothing: the
  // removals still return a batch id, but there is never anything to undo.
  for (const std::int64_t depth : {2, 0, -1}) {
    SCOPED_TRACE(depth);
    TrashService service(FileManager::defaultManager(), depth, nullptr, nullptr);
    std::vector<Platform::Uuid> ids;
    for (int i = 0; i < 3; ++i) {
      const DeletionCandidate item{scratch.write("home/item" + std::to_string(i), "x"), 10 + i, false};
      ids.push_back(*service.trash(planOf({item}), std::nullopt, std::nullopt, home, std::nullopt).batch);
    }
    if (depth == 2) {
      EXPECT_EQ(service.batches(), (std::vector<Platform::Uuid>{ids[1], ids[2]}));
      EXPECT_TRUE(service.canUndo());
      EXPECT_EQ(service.lastOperationCount(), 1);
      // The items are given sizes 10, 11 and 12, so 12 shows that the newest batch is the one
      // described.
      EXPECT_EQ(service.lastOperationBytes(), 12);
      // The batch is no longer known, so there is no receipt to take a path from and the failure
      // carries an empty one.
      const RestoreOutcome first = service.undo(ids[0]);
      EXPECT_EQ(first, (RestoreOutcome{{}, {{"", TrashService::notWaitingFailure}}})) << "no longer on the stack";
      // A batch need not be the newest to be undone; ids[2] stays on the stack untouched.
      EXPECT_EQ(service.undo(ids[1]).restored.size(), 1u);
      EXPECT_EQ(service.batches(), std::vector<Platform::Uuid>{ids[2]});
      // Empties the stack, so that the checks after this block hold for depth 2 as for the other
      // depths.
      service.clearUndoHistory();
    }
    EXPECT_FALSE(service.canUndo());
    EXPECT_EQ(service.lastOperationCount(), 0);
    EXPECT_EQ(service.lastOperationBytes(), 0);
    EXPECT_EQ(service.undoLast(), RestoreOutcome{});
  }
}

// One plan through both roads: the user's own items, one refused by the guard, and
// root's items through the mover (moved, refused, moved though it said otherwise, lost);
// then the whole batch undone.
TEST_F(TrashServiceTest, APlanOfOwnAndHelperItemsIsJournalledAndUndoneWhole) {
  const std::string notes = scratch.write("home/Documents/notes.txt", "abc");
  const std::string project = scratch.folder("home/Projects/old");
  scratch.write("home/Projects/old/main.c", "int main;");
  const std::string app = scratch.write("home/Applications/Tool.app/Contents/Info.plist", "x");
  const std::string toolApp = home + "/Applications/Tool.app";
  writeDock(toolApp);
  scratch.write("home/.Trash/late.txt", "an earlier one");
  // Has to come after everything in home is written and before the shared files, which stay
  // root's. That difference in owner is what divides the plan between the service and the mover.
  chownTree(home);
  const std::string tool = scratch.write("shared/tool", "root's");
  const std::string kept = scratch.folder("shared/kept.d");
  const std::string late = scratch.write("shared/late.txt", "root's too");
  const std::string lost = scratch.write("shared/lost", "gone soon");
  const std::string gone = home + "/Documents/gone.txt";

  // Eight allowed items in mixed order. The user's are notes, project and the app, with gone,
  // which was never created; tool, kept, late and lost are root's. The refused Desktop stands
  // apart and counts neither in the progress nor among the failures.
  const DeletionPlan plan{{{notes, 3, false},
                           {gone, 1, false},
                           {tool, 6, false},
                           {project, 9, true},
                           {kept, 4, true},
                           {toolApp, 100, true},
                           {late, 10, false},
                           {lost, 9, false}},
                          {{{home + "/Desktop", 0, true}, DeletionRefusal::protectedFolder}}};

  EXPECT_EQ(asUserKeepingRoot([&] {
              const auto mover = std::make_shared<FakeMover>();
              // Tool is simply moved. Kept is refused and stays. Lost is deleted and then reported
              // as failed. Late is really moved but reported as failed, so the service must find
              // out for itself what became of the last two.
              mover->move = [&](const DeletionCandidate& candidate) -> PrivilegedMover::Result {
                if (candidate.path == kept) return PrivilegedTrash::Failure{"The helper keeps this one."};
                if (candidate.path == lost) {
                  ::unlink(lost.c_str());
                  return PrivilegedTrash::Failure{"No answer in time."};
                }
                const auto moved = helperMove(candidate.path, home);
                if (candidate.path == late) return PrivilegedTrash::Failure{"No answer in time."};
                return moved;
              };
              TrashService::setPrivilegedMover(mover);
              const auto history = makeHistory();
              TrashService service(FileManager::defaultManager(), 5, dock, history);
              std::vector<std::int64_t> progress;
              const TrashOutcome outcome =
                  service.trash(plan, "cleaner", "a plan", home, std::nullopt,
                                [&](std::int64_t done, std::int64_t total) { progress.push_back(done * 100 + total); });

              CHILD_EXPECT((progress == std::vector<std::int64_t>{8, 108, 208, 308, 408, 508, 608, 708, 808}));
              CHILD_EXPECT(mover->batches.size() == 1);
              // Root's four items go to the mover together, in plan order, in a single call.
              CHILD_EXPECT(mover->batches[0] == (std::vector<DeletionCandidate>{plan.allowed[2], plan.allowed[4],
                                                                                 plan.allowed[6], plan.allowed[7]}));
              std::vector<std::pair<std::string, std::string>> moved;
              for (const TrashReceipt& receipt : outcome.receipts) moved.emplace_back(receipt.originalPath, receipt.trashedPath);
              // The user's own items come first, then the mover's, whatever their order in the
              // plan. Late has a receipt despite the reported failure, under the name late 2.txt
              // because the Trash already held a late.txt.
              CHILD_EXPECT((moved == std::vector<std::pair<std::string, std::string>>{
                                         {notes, home + "/.Trash/notes.txt"},
                                         {project, home + "/.Trash/old"},
                                         {toolApp, home + "/.Trash/Tool.app"},
                                         {tool, home + "/.Trash/tool"},
                                         {late, home + "/.Trash/late 2.txt"}}));
              // Kept is still in place, so the mover's own sentence is passed on. Lost is neither
              // at its old place nor in the Trash, so the service's sentence replaces the mover's.
              CHILD_EXPECT((outcome.failures == std::vector<TrashFailure>{
                                                    {gone, std::string(explanation(DeletionRefusal::missing))},
                                                    {kept, "The helper keeps this one."},
                                                    {lost, TrashService::helperLostFailure}}));
              for (const TrashReceipt& receipt : outcome.receipts) {
                // The inode is that of the item as it lies in the Trash; a later restore uses it
                // to recognise the item.
                CHILD_EXPECT(receipt.inode == TrashService::inode(receipt.trashedPath));
                CHILD_EXPECT(receipt.dock.has_value() == (receipt.originalPath == toolApp));
              }

              // One record of the five receipts, with the app's Dock tile; one undo entry.
              auto records = history->records();
              CHILD_EXPECT(records.size() == 1 && records[0].items.size() == 5);
              CHILD_EXPECT(outcome.receipts[0].record == records[0].id && outcome.unrecorded == 0);
              // The tile record written to disk is the one in the receipt. The app is third in
              // both lists, hence index 2.
              CHILD_EXPECT(records[0].items[2].dock == outcome.receipts[2].dock);
              CHILD_EXPECT(dockApps().empty() && dockRestarts == 1);
              CHILD_EXPECT(service.batches() == std::vector<Platform::Uuid>{*outcome.batch});
              CHILD_EXPECT(service.lastOperationBytes() == 3 + 9 + 100 + 6 + 10);

              // Undo: root's items come back through the mover, the rest by the service.
              const RestoreOutcome undone = service.undoLast();
              CHILD_EXPECT(undone.failures.empty());
              CHILD_EXPECT(undone.restored.size() == 5);
              // Only the two items the mover had brought in go back through it, in the order of
              // their receipts.
              CHILD_EXPECT((mover->putBacks == std::vector<std::string>{home + "/.Trash/tool", home + "/.Trash/late 2.txt"}));
              for (const std::string& path : {notes, project, toolApp, tool, late}) CHILD_EXPECT(::access(path.c_str(), F_OK) == 0);
              CHILD_EXPECT(dockApps() == std::vector<std::string>{toolApp});
              records = history->records();
              // The history keeps its record after the undo and marks each item as restored.
              for (const auto& item : records.at(0).items) CHILD_EXPECT(item.restored.has_value());
              CHILD_EXPECT(!service.canUndo());
              return 0;
            }),
            0);
  struct stat facts;
  ASSERT_EQ(::lstat(tool.c_str(), &facts), 0);
  // A rename keeps the owner, so root's file is still root's after the way into the Trash and
  // back.
  EXPECT_EQ(facts.st_uid, 0u);
  EXPECT_EQ(::access(kept.c_str(), F_OK), 0);
  EXPECT_EQ(::access((home + "/.Trash/late.txt").c_str(), F_OK), 0) << "the earlier item stays";
}

TEST_F(TrashServiceTest, RootsItemsFailAsNotPermittedWithoutAMoverThatTakesThem) {
  scratch.folder("home/.Trash");
  // Gives away only home. The shared folders stay root's, so the user cannot move what lies in
  // them without a mover.
  chownTree(home);
  const std::string cache = scratch.folder("shared/cache");
  const std::string blobs = scratch.folder("shared/models/blobs");
  scratch.folder("shared/models/manifests-x");
  const std::string notPermitted(explanation(DeletionRefusal::notPermitted));
  EXPECT_EQ(asUserKeepingRoot([&] {
              const auto unavailable = std::make_shared<FakeMover>();
              unavailable->available = false;
              const auto declining = std::make_shared<FakeMover>();
              declining->takesItem = [](const DeletionCandidate&) { return false; };
              const auto taking = std::make_shared<FakeMover>();
              taking->move = [&](const DeletionCandidate& candidate) { return helperMove(candidate.path, home); };
              // The mover that takes items has to come last: it really moves the cache, which the
              // three passes before it need in place.
              for (const auto& mover : {std::shared_ptr<FakeMover>(), unavailable, declining, taking}) {
                TrashService::setPrivilegedMover(mover);
                TrashService service(FileManager::defaultManager(), 5, nullptr, nullptr);
                // The model store is judged again on the helper's behalf, and refused as not permitted.
                const TrashOutcome outcome = service.trash(planOf({{cache, 1, true}, {blobs, 2, true}}), std::nullopt,
                                                           std::nullopt, home, std::nullopt);
                const bool helperTakes = mover == taking;
                CHILD_EXPECT(outcome.receipts.size() == (helperTakes ? 1u : 0u));
                CHILD_EXPECT(outcome.batch.has_value() == helperTakes);
                // The blobs folder fails in all four passes, while the cache joins it, ahead of it
                // as in the plan, when no mover takes it.
                std::vector<TrashFailure> expected{{blobs, notPermitted}};
                if (!helperTakes) expected.insert(expected.begin(), {cache, notPermitted});
                CHILD_EXPECT(outcome.failures == expected);
                if (mover) CHILD_EXPECT(mover->batches.size() == (helperTakes ? 1u : 0u));
                // Blobs is missing from the batch although takesItem said yes, so it was refused
                // before the mover was asked to move it.
                if (helperTakes) CHILD_EXPECT(mover->batches[0] == std::vector<DeletionCandidate>{{cache, 1, true}});
              }
              return 0;
            }),
            0);
}

TEST_F(TrashServiceTest, WhereHelperPutFindsTheSameItemUnderItsNumberedNames) {
  const std::string item = scratch.write("shared/report.pdf", "x");
  struct stat facts;
  ASSERT_EQ(::lstat(item.c_str(), &facts), 0);
  // Device and inode together identify an item. A rename within one filesystem keeps both, which
  // is how it can be recognised under a new name.
  const TrashService::Identity was{facts.st_dev, facts.st_ino};
  // Without a known identity there is nothing to compare, so no place is named.
  EXPECT_EQ(TrashService::whereHelperPut(item, std::nullopt, home), std::nullopt);
  EXPECT_EQ(TrashService::whereHelperPut(item, was, home), std::nullopt) << "still where it was";

  scratch.write("home/.Trash/report.pdf", "another");
  scratch.write("home/.Trash/report 2.pdf", "another");
  ASSERT_EQ(::rename(item.c_str(), (home + "/.Trash/report 3.pdf").c_str()), 0);
  // report.pdf and report 2.pdf are other items with other inodes, so the search passes them and
  // stops at number 3. The extra slash after home must not show up in the answer.
  EXPECT_EQ(TrashService::whereHelperPut(item, was, home + "/"), home + "/.Trash/report 3.pdf");
  ASSERT_EQ(::rename((home + "/.Trash/report 3.pdf").c_str(), (home + "/.Trash/elsewhere").c_str()), 0);
  // The item is still in the Trash, but only its own name and the numbered forms are tried, so
  // under an unrelated name it is not found.
  EXPECT_EQ(TrashService::whereHelperPut(item, was, home), std::nullopt);
}

TEST_F(TrashServiceTest, RestoreChecksEachReceiptAgainstTheTrashAndTheOldPlace) {
  TrashService service(FileManager::defaultManager(), 5, nullptr, nullptr);
  // Each receipt comes from a real removal, and the disk is then changed behind the service's back
  // to give one distinct reason for failure.
  const auto trashOne = [&](const std::string& path, bool isDirectory) {
    return service.trash(planOf({{path, 1, isDirectory}}), std::nullopt, std::nullopt, home, std::nullopt).receipts.at(0);
  };
  TrashReceipt emptied = trashOne(scratch.write("home/emptied", "x"), false);
  ::unlink(emptied.trashedPath.c_str());
  TrashReceipt emptiedNoInode = trashOne(scratch.write("home/emptied2", "x"), false);
  ::unlink(emptiedNoInode.trashedPath.c_str());
  // Without an inode the file now at the old place cannot be compared with the item. It must not
  // be taken for the item come back; the empty place in the Trash decides.
  emptiedNoInode.inode.reset();
  scratch.write("home/emptied2", "something else, now at the old place");
  TrashReceipt back = trashOne(scratch.write("home/back", "x"), false);
  // Moved back by hand with its inode kept, so it is recognised at the old place and reported as
  // already back.
  ASSERT_EQ(::rename(back.trashedPath.c_str(), back.originalPath.c_str()), 0);
  TrashReceipt replaced = trashOne(scratch.write("home/replaced", "x"), false);
  ASSERT_EQ(::rename(replaced.trashedPath.c_str(), (home + "/elsewhere").c_str()), 0);  // its inode stays taken
  // The right name in the Trash but another inode, so putting it back would restore the wrong
  // item.
  scratch.write("home/.Trash/replaced", "a newer item of that name");
  TrashReceipt occupied = trashOne(scratch.write("home/occupied", "x"), false);
  scratch.write("home/occupied", "new");
  TrashReceipt folderGone = trashOne(scratch.write("home/gone/item", "x"), false);
  Testing::removeTree(home + "/gone");
  // A folder put back into itself: an error that is not about permission.
  TrashReceipt intoItself = trashOne(scratch.folder("home/loop"), true);
  // Renaming a folder to a place below itself fails with EINVAL, and the reason is then the
  // system's own description of the error.
  intoItself.originalPath = intoItself.trashedPath + "/inside";

  const RestoreOutcome outcome =
      service.restore({emptied, emptiedNoInode, back, replaced, occupied, folderGone, intoItself});
  EXPECT_TRUE(outcome.restored.empty());
  // The failures follow the length of the original path, not the order given: below home, back has
  // 4 characters, emptied 7, the next three 8 each and gone/item 9. Equal lengths keep their given
  // order.
  const std::vector<TrashFailure> expected{
      {back.originalPath, TrashService::alreadyBackFailure},
      {emptied.originalPath, TrashService::emptiedFailure},
      {emptiedNoInode.originalPath, TrashService::emptiedFailure},
      {replaced.originalPath, TrashService::replacedInTrashFailure},
      {occupied.originalPath, TrashService::occupiedFailure},
      {folderGone.originalPath, TrashService::folderGoneFailure},
      {intoItself.originalPath, FileManager::localizedDescription(EINVAL)}};
  EXPECT_EQ(outcome.failures, expected);
  EXPECT_EQ(::access(occupied.trashedPath.c_str(), F_OK), 0) << "left in the Trash";
}

TEST_F(TrashServiceTest, RestoreBringsAFolderBackBeforeWhatWasInsideIt) {
  const std::string folder = scratch.folder("home/Álbum");
  const std::string file = scratch.write("home/Álbum/x", "x");
  const auto history = makeHistory();
  TrashService service(FileManager::defaultManager(), 5, nullptr, history);
  const auto inner = service.trash(planOf({{file, 1, false}}), std::nullopt, std::nullopt, home, std::nullopt);
  const auto outer = service.trash(planOf({{folder, 1, true}}), std::nullopt, std::nullopt, home, std::nullopt);
  // Handed over in the wrong order on purpose. The file's old place does not exist until the
  // folder is back, so the folder, having the shorter path, must be restored first or the file
  // would fail.
  const RestoreOutcome outcome = service.restore({inner.receipts[0], outer.receipts[0]});
  EXPECT_TRUE(outcome.failures.empty());
  EXPECT_EQ(outcome.restored, (std::vector<TrashReceipt>{outer.receipts[0], inner.receipts[0]}));
  EXPECT_EQ(::access(file.c_str(), F_OK), 0);
  // The two removals are separate records in the history, and one restore has to mark the items of
  // both.
  for (const RemovalRecord& record : history->records()) EXPECT_TRUE(record.items.at(0).restored.has_value());
}

TEST_F(TrashServiceTest, RestoringNothingLeavesTheDockAndTheHistoryAlone) {
  const std::string app = scratch.folder("home/Applications/Tool.app");
  writeDock(app);
  const auto history = makeHistory();
  TrashService service(FileManager::defaultManager(), 5, dock, history);
  const auto outcome = service.trash(planOf({{app, 1, true}}), std::nullopt, std::nullopt, home, std::nullopt);
  ASSERT_TRUE(outcome.receipts.at(0).dock.has_value());
  // Empties the item out of the Trash, so the undo below has a Dock tile to return but no app for
  // it.
  Testing::removeTree(outcome.receipts[0].trashedPath);
  // Taken after the removal, which may itself restart the Dock, so that the later comparison
  // covers the undo alone.
  const int restarts = dockRestarts;

  EXPECT_EQ(service.undoLast().failures, (std::vector<TrashFailure>{{app, TrashService::emptiedFailure}}));
  // The tile stays out because its app did not come back; otherwise the Dock would show a tile
  // that leads nowhere.
  EXPECT_TRUE(dockApps().empty());
  EXPECT_EQ(dockRestarts, restarts);
  EXPECT_FALSE(history->records().at(0).items.at(0).restored.has_value());
}

// Refused own moves back: root's items go to the mover when one is there, else an
// administrator sentence; other refusals say Kelvra may not put it back.
TEST_F(TrashServiceTest, ARefusedMoveBackGoesToTheMoverOrExplainsWhoMay) {
  const std::string shared = scratch.folder("shared");
  const std::string trash = scratch.folder("home/.Trash");
  chownTree(home);
  // Items in the user's Trash whose old folder only root may write: root's and the user's.
  const auto receipt = [&](const std::string& name, uid_t owner) {
    const std::string trashed = scratch.write("home/.Trash/" + name, "x");
    EXPECT_EQ(::lchown(trashed.c_str(), owner, owner), 0);
    // Built by hand and not by a removal, because the item's owner and the unwritable old folder
    // are what matter. The inode is real, so the restore gets past the identity check and on to
    // the move itself.
    return TrashReceipt{shared + "/" + name, trashed, 1, false, TrashService::inode(trashed), std::nullopt, std::nullopt};
  };
  const TrashReceipt mine = receipt("mine", user);
  const TrashReceipt roots = receipt("roots", 0);
  const TrashReceipt claimed = receipt("claimed", 0);
  const TrashReceipt stuck = receipt("stuck", 0);
  EXPECT_EQ(asUserKeepingRoot([&] {
              TrashService service(FileManager::defaultManager(), 5, nullptr, nullptr);
              // The item is the user's own and the refusal comes from the old folder, so the
              // general sentence is given and not the one about the helper.
              CHILD_EXPECT(service.restore({mine}).failures ==
                           (std::vector<TrashFailure>{{mine.originalPath, TrashService::mayNotPutBackFailure}}));
              const auto unavailable = std::make_shared<FakeMover>();
              unavailable->available = false;
              // No mover and one that is unavailable must lead to the same answers. Which sentence
              // is given depends only on whether the helper could be allowed.
              for (const auto& mover : {std::shared_ptr<FakeMover>(), unavailable}) {
                TrashService::setPrivilegedMover(mover);
                for (const bool allowable : {false, true}) {
                  service.setHelperCanBeAllowed([allowable] { return allowable; });
                  const char* sentence = allowable ? TrashService::allowHelperFailure : TrashService::askFinderFailure;
                  CHILD_EXPECT(service.restore({roots}).failures ==
                               (std::vector<TrashFailure>{{roots.originalPath, sentence}}));
                }
              }
              // Makes the service treat the user's id as the system owner. The item, owned by 0,
              // then no longer counts as the system's and gets the general sentence.
              service.setSystemOwner(user);
              CHILD_EXPECT(service.restore({roots}).failures ==
                           (std::vector<TrashFailure>{{roots.originalPath, TrashService::mayNotPutBackFailure}}));
              // Needed for what follows: the mover is asked only for items of the system owner,
              // which here is root again.
              service.setSystemOwner(0);

              // The mover: puts back, claims failure after putting back, or fails.
              const auto mover = std::make_shared<FakeMover>();
              // A copy taken before the member is replaced. Calling mover->back from inside its
              // own replacement would recurse without end.
              const auto putBack = mover->back;
              mover->back = [&](const std::string& trashed, const std::string& original) -> std::optional<std::string> {
                if (trashed == stuck.trashedPath) return "The helper could not.";
                putBack(trashed, original);
                if (trashed == claimed.trashedPath) return "No answer in time.";
                return std::nullopt;
              };
              TrashService::setPrivilegedMover(mover);
              const RestoreOutcome outcome = service.restore({stuck, roots, claimed});
              // Claimed counts as restored although the mover reported a failure, since the item
              // is found at its old place. Stuck never left the Trash, so the mover's sentence is
              // passed on for it.
              CHILD_EXPECT((outcome.restored == std::vector<TrashReceipt>{roots, claimed}));
              CHILD_EXPECT((outcome.failures == std::vector<TrashFailure>{{stuck.originalPath, "The helper could not."}}));
              return 0;
            }),
            0);
  // Checked in the parent, which is still root, after the child has ended.
  EXPECT_EQ(::access((shared + "/roots").c_str(), F_OK), 0);
  EXPECT_EQ(::access((shared + "/claimed").c_str(), F_OK), 0);
  EXPECT_EQ(::access(stuck.trashedPath.c_str(), F_OK), 0);
}

TEST_F(TrashServiceTest, AClashInTheTrashGetsANameThatEarlierRemovalsReadBack) {
  TrashService service(FileManager::defaultManager(), 5, nullptr, nullptr);
  // Three shapes of name: with an extension, without one, and with a leading dot that must not be
  // taken for the start of an extension.
  for (const char* name : {"Photos.app", "Projects", ".config"}) {
    // Occupies the plain name in the Trash, so the removal below has to choose another.
    scratch.folder(std::string("home/.Trash/") + name);
    const std::string item = scratch.folder(std::string("home/x/") + name);
    const auto outcome = service.trash(planOf({{item, 1, true}}), std::nullopt, std::nullopt, home, std::nullopt);
    ASSERT_EQ(outcome.receipts.size(), 1u) << name;
    const std::string trashed = outcome.receipts[0].trashedPath;
    EXPECT_NE(trashed, home + "/.Trash/" + name);
    // Takes the last path component and undoes the numbering. The names given here and the ones
    // EarlierRemovals reads must agree, or a numbered item could not be traced to its original
    // name.
    EXPECT_EQ(EarlierRemovals::strippedName(trashed.substr(trashed.rfind('/') + 1)), name);
  }
}

}  // namespace
