/*
 * Exercises moves into a user's Trash, and put-backs from it, on real files as root, comparing the
 * answer, the item's inode and the ledger entry. The fixture builds a home, a Trash, source places
 * and a ledger in a scratch folder, and its small wrappers fill in the request structs. Trouble is
 * timed in three ways: the test holds the move lock while a worker waits for it, a callback in
 * betweenSteps acts when the helper reaches a chosen Step, or a child process is killed at that
 * Step. After a kill, a second Ledger on the same folder and recoverStranded play the restarted
 * helper. betweenSteps is shared by the whole process, so a test that sets it outside a child
 * clears it once the move returns.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>

#include "platform/NoFollowFolder.h"
#include "platform/PathText.h"
#include "platform/PropertyList.h"
#include "testsupport/Child.h"
#include "testsupport/LoopFileSystem.h"
#include "testsupport/Scratch.h"
#include "testsupport/Watchdog.h"
#include "trash/DeletionRefusal.h"
#include "trash/PrivilegedTrashMove.h"

namespace {
using namespace TrashKit::PrivilegedTrash;
using TrashKit::DeletionRefusal;

// Uid of the home's owner. Files the tests write belong to root until a chown says otherwise, and
// that difference decides whether the helper may move them.
constexpr uid_t alice = 4242;

// Gives the explanation as a std::string, so that it compares directly with what sentence()
// returns.
std::string because(DeletionRefusal refusal) { return std::string(TrashKit::explanation(refusal)); }

// Flattens both outcomes into one string, so a single comparison checks the path on success or the
// reason on failure. A mismatch then prints the actual refusal instead of a variant index.
std::string sentence(const MoveResult& result) {
  if (const auto* failure = std::get_if<Failure>(&result)) return failure->message;
  return "moved to " + std::get<std::string>(result);
}

std::string movedTo(const std::string& path) { return "moved to " + path; }

// Uses lstat, so a symbolic link gives its own inode and not its target's. A missing path gives 0,
// and two missing paths therefore compare equal: compare with an inode that was read while the
// item existed.
ino_t inodeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Reads chunks until fread returns 0 and never asks for the size, because files under /proc report
// a size of 0. A file that can't be opened gives the same empty string as an empty one.
std::string contents(const std::string& path) {
  std::string bytes;
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    char buffer[256];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) bytes.append(buffer, n);
    std::fclose(file);
  }
  return bytes;
}

// Waits until the thread `tid` sleeps in a futex wait on `lock` (the move lock the test
// holds), so that what the test does next happens after that thread's checks.
void waitUntilBlockedOn(pid_t tid, const void* lock) {
  // The kernel shows a blocked thread's system call as its number in decimal followed by the
  // arguments in hex, and the first argument of futex is the address waited on. The match
  // therefore relies on the futex word lying at the very start of the lock object. The trailing
  // space stops an address from matching the beginning of a longer one.
  char expected[64];
  std::snprintf(expected, sizeof expected, "%d 0x%lx ", static_cast<int>(SYS_futex), reinterpret_cast<unsigned long>(lock));
  const std::string file = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  // Polls for at least 20 seconds, 20000 sleeps of 1 ms. A timeout records a failure but returns
  // normally, so the caller still unlocks and joins its thread.
  for (int i = 0; i < 20000; ++i) {
    if (contents(file).starts_with(expected)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ADD_FAILURE() << "the thread never waited for the move lock";
}

// Runs `work` on a thread while the test holds the move lock, and `meanwhile` once that
// thread has done its checks and waits for the lock; then lets it finish.
void whileWaitingForTheLock(const std::function<void()>& work, const std::function<void()>& meanwhile) {
  // Taken before the thread exists, so the worker can't get past the lock before meanwhile has
  // run.
  moving().lock();
  std::atomic<pid_t> tid{0};
  std::thread worker([&] {
    // The path under /proc needs the kernel's thread id, which std::thread doesn't give, so the
    // worker publishes its own. The test spins until it is nonzero.
    tid = ::gettid();
    work();
  });
  while (tid == 0) std::this_thread::yield();
  waitUntilBlockedOn(tid, &moving());
  meanwhile();
  // Must come before the join: the worker can't end while it waits for this lock.
  moving().unlock();
  worker.join();
}

// A link whose target is gone still counts as existing, because lstat looks at the name itself.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A caller's home with its Trash, the places the helper moves from, and a ledger, all
// inside one scratch folder.
class MoveTest : public ::testing::Test {
 protected:
  void SetUp() override { layOut(); }

  // Makes the home, its Trash and the places below the scratch folder: again once a
  // volume is mounted over it.
  void layOut() {
    // The member initializers have already made these folders once, and create_directories accepts
    // that. After a mount over the scratch folder they are hidden and are made anew on the volume.
    // places[1] is the audio folder, so it isn't listed twice. Mode 0755 on the scratch folder
    // lets a process with alice's uid pass through it to her Trash.
    for (const std::string& place : {home, trash, audio, places[0], places[2], dir / "db"})
      std::filesystem::create_directories(place);
    ::chmod(dir.path().c_str(), 0755);
    // Root made both folders, so they have to be handed over: a Trash that isn't the user's is
    // refused with trashNotYoursFailure.
    ASSERT_EQ(::chown(home.c_str(), alice, alice), 0);
    ASSERT_EQ(::chown(trash.c_str(), alice, alice), 0);
  }

  // What takes the place of the folder the helper has just made for a pin.
  enum class StandIn {
    movedInFull,     // a root-only folder the helper moved into her Trash earlier, holding an item
    movedInEmpty,    // ... holding nothing
    freshRootsFull,  // a root-only folder made since, holding an item
    freshHers,       // a folder she makes at once
    otherVolume,     // a root-only volume mounted at the pin's name
  };
  // Moves an item while `standIn` takes the place of the new pin folder at `when`
  // (`pinMade`, before the helper's first look at it, or `pinSeen`, after): the move is
  // refused, loses nothing, leaves the stand-in as it was and no folder of the helper's
  // that it saw.
  void expectSwapRefused(Step when, StandIn standIn);

  // Writes a root-owned file in the first place. The name may hold slashes: Engine/inside/file
  // relies on the folders in between being made by the write.
  std::string item(const std::string& name, const std::string& contents = "x") {
    return dir.write("Library/Application Support/" + name, contents);
  }
  std::string folder(const std::string& name) { return dir.folder("Library/Application Support/" + name); }

  // The owner lookup is called while the item is being checked, so a test can pass a wrapper that
  // changes the disk at exactly that moment and then answers truthfully.
  MoveResult move(const std::string& path, bool isDirectory, const OwnerLookup& owners = ownerOf) {
    return moveToTrash({.path = path,
                        .isDirectory = isDirectory,
                        .home = home,
                        .user = alice,
                        .roots = places,
                        .audioFolder = audio,
                        .ownerOf = owners},
                       ledger);
  }
  // An empty optional means the item went back; a string is the refusal. The default answers yes
  // to the administrator question, so that the other checks are reached.
  std::optional<std::string> back(
      const std::string& trashed, const std::string& original,
      const AdministratorTest& admin = [](uid_t) { return true; }) {
    return putBack(
        {.trashed = trashed, .original = original, .home = home, .user = alice, .roots = places, .isAdministrator = admin},
        ledger);
  }

  // Stays the first member: the initializers below call it, and members are built in the order of
  // declaration.
  Testing::ScratchFolder dir;
  const std::string home = dir.folder("Users/alice");
  const std::string trash = dir.folder("Users/alice/.Trash");
  const std::string audio = dir.folder("Library/Audio");
  // The roots an item may be moved from or put back to. Its entries are used by index in layOut,
  // so a change of order there matters.
  const std::vector<std::string> places = {dir.folder("Library/Application Support"), audio,
                                           dir.folder("Library/Caches")};
  // Its folder is also listed directly by the tests, which look for pin- records beside the
  // ledger's own files.
  Ledger ledger{dir / "db/ledger", 0};
};

TEST(PrivilegedMoveNames, Numbered) {
  // The number goes before the last extension, so archive.tar.gz with 3 becomes archive.tar 3.gz.
  // Names that begin with a dot or end in one take it at the end, as .config.json 2 and x. 2 show.
  // Anything below 2 leaves the name as it is, which makes 1 the plain first try.
  const std::tuple<const char*, long long, const char*> rows[] = {
      {"Tool.app", 1, "Tool.app"},
      {"Tool.app", 2, "Tool 2.app"},
      {"notes", 2, "notes 2"},
      {".hidden", 2, ".hidden 2"},
      {".config.json", 2, ".config.json 2"},
      {"archive.tar.gz", 3, "archive.tar 3.gz"},
      {"x.", 2, "x. 2"},
      {"Tool.app", 0, "Tool.app"},
      {"Tool.app", -5, "Tool.app"},
      {"a b.c d", 200, "a b 200.c d"},
  };
  for (const auto& [name, n, expected] : rows) EXPECT_EQ(numbered(name, n), expected) << name << " " << n;
}

TEST_F(MoveTest, MovesRootsItemsWithLedgerEntriesAndFreeNames) {
  const std::string first = item("Tool.plist");
  // Read before the move, because a rename keeps the inode: the ledger entry must name this same
  // number afterwards.
  const ino_t inode = inodeOf(first);
  EXPECT_EQ(sentence(move(first, false)), movedTo(trash + "/Tool.plist"));
  EXPECT_FALSE(exists(first));
  const auto entry = ledger.entry(trash + "/Tool.plist");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->original, first);
  EXPECT_EQ(entry->inode, inode);
  EXPECT_EQ(entry->user, alice);

  // The first Tool.plist now holds that name in the Trash, so an equal name from the same place
  // has to become Tool 2.plist and get an entry of its own.
  const std::string second = item("Tool.plist");
  EXPECT_EQ(sentence(move(second, false)), movedTo(trash + "/Tool 2.plist"));
  ASSERT_TRUE(ledger.entry(trash + "/Tool 2.plist"));

  const std::string engine = folder("Engine");
  item("Engine/inside/file");
  // A file of the caller's own inside a root folder doesn't stop the move. The refusal table below
  // shows that a third person's file does.
  const std::string callers = item("Engine/callers");
  ASSERT_EQ(::chown(callers.c_str(), alice, alice), 0);
  // Takes the first two candidates, Engine and Engine 2, so the third is the first free one.
  dir.folder("Users/alice/.Trash/Engine");
  dir.write("Users/alice/.Trash/Engine 2");  // even a file takes a name
  EXPECT_EQ(sentence(move(engine, true)), movedTo(trash + "/Engine 3"));
  EXPECT_TRUE(exists(trash + "/Engine 3/inside/file"));
}

TEST_F(MoveTest, RefusesItemByItemWithItsSentence) {
  // One refusal: setUp builds the item and returns its path, and isDirectory is what the caller
  // claims about it, which may differ from what is on the disk.
  struct Row {
    const char* what;
    std::function<std::string()> setUp;  // gives the path
    bool isDirectory;
    std::string sentence;
  };
  // The rows share one tree and are built one after another, so each uses names that no earlier
  // row has left behind.
  const std::vector<Row> rows = {
      {"relative", [] { return std::string("Library/x"); }, false, notPlainPathFailure},
      {"outside", [&] { return dir.write("elsewhere/x"); }, false, outsidePlacesFailure},
      {"system", [&] { return item("com.apple.x"); }, false, partOfSystemFailure},
      {"missing", [&] { return dir / "Library/Application Support/gone"; }, false, because(DeletionRefusal::missing)},
      {"caller's",
       [&] {
         const std::string p = item("callers");
         ::chown(p.c_str(), alice, alice);
         return p;
       },
       false, notSystemsMoveFailure},
      {"file now folder", [&] { return folder("was-a-file"); }, false, because(DeletionRefusal::typeChanged)},
      {"folder now file", [&] { return item("was-a-folder"); }, true, because(DeletionRefusal::typeChanged)},
      {"link to a folder",
       [&] {
         // The path is itself a link. Although its target is a folder, as the caller claims, the
         // link must not be followed, so its type counts as changed.
         const std::string p = dir / "Library/Application Support/link";
         ::symlink(folder("target").c_str(), p.c_str());
         return p;
       },
       true, because(DeletionRefusal::typeChanged)},
      {"physically in the Trash",
       [&] {
         // As text, the path lies inside an allowed place, but through the link it leads into the
         // Trash. The check must therefore look at where the item really is.
         dir.write("Users/alice/.Trash/old");
         ::symlink(trash.c_str(), (dir / "Library/Application Support/to-trash").c_str());
         return dir / "Library/Application Support/to-trash/old";
       },
       false, because(DeletionRefusal::inTrash)},
      {"inside a bundle named by identifier",
       [&] {
         // The item is an ordinary file; it is the folder above it that leads to the refusal.
         dir.write("Library/Caches/com.example.tool.bundle/Contents/Info.plist");
         return dir.write("Library/Caches/com.example.tool.bundle/Contents/x");
       },
       false, because(DeletionRefusal::insidePackage)},
      {"Apple's audio bundle",
       [&] {
         // Neither the folder's name nor its path gives the bundle away here. The refusal has to
         // come from the CFBundleIdentifier read out of its Info.plist.
         dir.write("Library/Audio/Plug.component/Contents/Info.plist",
                   *Platform::PropertyList::encode(
                       Platform::PropertyList::Dictionary{{"CFBundleIdentifier", "com.apple.x"}}));
         return dir / "Library/Audio/Plug.component";
       },
       true, because(DeletionRefusal::systemPath)},
      {"immutable",
       [&] {
         // The immutable flag keeps even root from renaming a file, so this reaches a refusal that
         // ownership and mode can't produce.
         const std::string p = item("locked");
         const int fd = ::open(p.c_str(), O_RDONLY);
         int flags = 0;
         ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
         // Adds the bit to the flags just read, because FS_IOC_SETFLAGS replaces the whole set.
         flags |= FS_IMMUTABLE_FL;
         ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
         ::close(fd);
         return p;
       },
       false, because(DeletionRefusal::notPermitted)},
      {"part of a model store",
       [&] {
         // The surroundings matter in this row: the folder next to blobs is made before the item
         // itself is written.
         dir.folder("Library/Application Support/models/manifests-registry");
         return item("models/blobs/sha256-1");
       },
       false, because(DeletionRefusal::modelInOllama)},
      {"another person's file inside",
       [&] {
         // Uid 501 is neither root nor alice. One such file below the folder is enough to refuse
         // the whole folder.
         const std::string p = item("Shared/theirs");
         ::chown(p.c_str(), 501, 501);
         return dir / "Library/Application Support/Shared";
       },
       true, othersFilesFailure},
      {"a link on the way",
       [&] {
         ::symlink(folder("real").c_str(), (dir / "Library/Application Support/via").c_str());
         // The link is a folder on the way and not the item. ELOOP is what opening a link without
         // following it gives, so the expected sentence is the one for that error. The link into
         // the Trash above gets the Trash's own reason instead.
         item("real/x");
         return dir / "Library/Application Support/via/x";
       },
       false, renameFailure(ELOOP)},
  };
  // Each setUp runs immediately before its move, so a row can rely on what it has just built.
  for (const Row& row : rows) {
    const std::string path = row.setUp();
    EXPECT_EQ(sentence(move(path, row.isDirectory)), row.sentence) << row.what;
    // A refusal must not leave an entry under the name the item would have taken first.
    EXPECT_FALSE(ledger.entry(trash + "/" + Platform::PathText::lastPathComponent(path))) << row.what;
  }
  // These four fix the wording for each error: EPERM and EACCES share a sentence, EXDEV has its
  // own, and ENOSPC shows that an error without one falls back to the system's text.
  EXPECT_EQ(renameFailure(EPERM), "macOS protects it, so not even an administrator can move it.");
  EXPECT_EQ(renameFailure(EACCES), renameFailure(EPERM));
  EXPECT_EQ(renameFailure(EXDEV), "On another disk than your Trash. Show it in Finder to move it.");
  EXPECT_EQ(renameFailure(ENOSPC), "No space left on device");
}

TEST_F(MoveTest, RefusesForTheTrashAndTheLedger) {
  // The same item goes through each refusal in turn. The successful move at the end shows that
  // none of them moved or changed it.
  const std::string tool = item("Tool");
  ::chown(trash.c_str(), 0, 0);
  EXPECT_EQ(sentence(move(tool, false)), trashNotYoursFailure);
  // A missing Trash and one that belongs to somebody else are told apart by their sentences.
  Testing::removeTree(trash);
  EXPECT_EQ(sentence(move(tool, false)), trashMissingFailure);
  dir.folder("Users/alice/.Trash");
  ::chown(trash.c_str(), alice, alice);

  // Takes the whole run of candidates: Tool for 1, Tool 2 for 2, and so on up to namesTried, so
  // the search ends without a free name.
  for (int n = 1; n <= namesTried; ++n) dir.write("Users/alice/.Trash/" + numbered("Tool", n));
  EXPECT_EQ(sentence(move(tool, false)), tooManyNamesFailure);
  // Frees just the plain name, so that the last move of this test can land on Tool while the
  // numbered ones stay taken.
  Testing::removeTree(trash + "/Tool");

  // This ledger's folder belongs to alice and not to root, so the helper must refuse to write
  // there, and it must do so before the item moves.
  Ledger unusable{dir / "db/theirs", 0};
  dir.folder("db/theirs");
  ::chown((dir / "db/theirs").c_str(), alice, alice);
  EXPECT_EQ(sentence(moveToTrash(
                {.path = tool, .home = home, .user = alice, .roots = places, .audioFolder = audio}, unusable)),
            ledgerFailure);
  EXPECT_TRUE(exists(tool));
  EXPECT_EQ(sentence(move(tool, false)), movedTo(trash + "/Tool"));
}

TEST_F(MoveTest, AnotherVolumeIsRefusedWithoutALedgerEntry) {
  if (!Testing::canUseMountNamespaces()) GTEST_SKIP() << "no private mount namespaces here";
  const std::string caches = dir / "Library/Caches";
  // The mount is made in a child with a mount namespace of its own, so it disappears with the
  // child. The exit status tells what went wrong: 10 and 11 are the setup, 1 to 3 the single
  // checks.
  const int status = Testing::inChild([&] {
    if (!Testing::enterPrivateMountNamespace()) return 10;
    // Puts Library/Caches on another device than the Trash, where a rename can't reach and fails
    // with EXDEV.
    if (::mount("tmpfs", caches.c_str(), "tmpfs", 0, "mode=0755") != 0) return 11;
    // Written after the mount; a file made earlier would be hidden beneath it.
    const std::string path = dir.write("Library/Caches/Tool");
    if (sentence(move(path, false)) != renameFailure(EXDEV)) return 1;
    if (ledger.entry(trash + "/Tool")) return 2;
    return exists(path) ? 0 : 3;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(MoveTest, TheItemRenamedIsTheOneThatWasChecked) {
  // The folder is swapped for another of root's while the walk looks through it.
  const std::string engine = folder("Engine");
  item("Engine/file");
  const std::string stand = folder("Stand-in");
  bool swapped = false;
  // The first owner lookup triggers the swap, and the flag keeps later lookups from renaming the
  // folders again. Both folders are root's and the true owner is returned, so the refusal can't
  // come from ownership, just from the item being another one than was checked.
  const OwnerLookup swapping = [&](const std::string& path) {
    if (!swapped) {
      swapped = true;
      ::rename(engine.c_str(), (dir / "Library/Application Support/Engine-checked").c_str());
      ::rename(stand.c_str(), engine.c_str());
    }
    return ownerOf(path);
  };
  EXPECT_EQ(sentence(move(engine, true, swapping)), because(DeletionRefusal::missing));
  EXPECT_TRUE(exists(engine)) << "the stand-in stays where it is";
  EXPECT_FALSE(exists(trash + "/Engine"));
  EXPECT_FALSE(ledger.entry(trash + "/Engine"));

  // A file swapped while the move waits for the lock.
  Testing::Watchdog watchdog(30, "move waiting for the lock");
  const std::string tool = item("Tool");
  // Stays empty if the worker never got an answer, which is different from a refusal.
  std::optional<MoveResult> result;
  // When the callback runs, the move has passed its checks by path and waits. The new file has the
  // same name, type and owner, so a comparison made under the lock has to notice the other inode.
  whileWaitingForTheLock([&] { result = move(tool, false); },
                         [&] {
                           ::rename(tool.c_str(), (dir / "Library/Application Support/Tool-checked").c_str());
                           item("Tool", "stand-in");
                         });
  ASSERT_TRUE(result);
  EXPECT_EQ(sentence(*result), because(DeletionRefusal::missing));
  EXPECT_TRUE(exists(tool));
  EXPECT_FALSE(exists(trash + "/Tool"));
}

TEST_F(MoveTest, BatchesAnswerEveryItemInOrder) {
  const auto admin = [](uid_t) { return true; };
  const auto notAdmin = [](uid_t) { return false; };
  // Fixes the budget at 40 seconds and leaves the clock replaceable, so the time limit can be
  // tested without waiting.
  const auto batch = [&](std::vector<std::string> paths, std::vector<bool> directories,
                         const AdministratorTest& isAdministrator, const Clock& now = monotonicNow) {
    return moveAll({.paths = std::move(paths),
                    .directories = std::move(directories),
                    .home = home,
                    .user = alice,
                    .budget = 40.0,
                    .now = now,
                    .roots = places,
                    .isAdministrator = isAdministrator},
                   ledger);
  };
  EXPECT_TRUE(batch({}, {}, admin).empty());

  const std::string a = item("a"), b = folder("b");
  // A caller who isn't an administrator still gets one answer per item, not a single one for the
  // batch, and nothing moves.
  auto results = batch({a, b}, {}, notAdmin);
  ASSERT_EQ(results.size(), 2u);
  for (const auto& result : results)
    EXPECT_EQ(sentence(result),
              "Kelvra's helper answers an administrator's account alone, and this one is not an administrator's now. "
              "So it stayed where it was.");
  EXPECT_TRUE(exists(a));

  // The flags are shorter than the paths: a has one, b has none. As b is a folder, being read as a
  // file shows up as a changed type.
  results = batch({a, b}, {false}, admin);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(sentence(results[0]), movedTo(trash + "/a"));
  EXPECT_EQ(sentence(results[1]), because(DeletionRefusal::typeChanged)) << "a missing flag reads as a file";

  // c and d are ordinary files, but e is announced as a folder although it is a file. Its answer
  // is still the time limit, so the clock is consulted before the type.
  const std::string c = item("c"), d = item("d"), e = item("e");
  // With a budget of 40, c is read at 100 - 100 = 0 seconds and moves; d and e are read at 141 -
  // 100 = 41 seconds and are refused.
  std::vector<double> readings = {100.0, 100.0, 141.0, 141.0};  // start, c, d, e
  size_t next = 0;
  // Stays at the last reading once the list is used up, so an additional look at the clock gives
  // 141 again and never reads past the end.
  const Clock clock = [&] { return Platform::Date(readings[std::min(next++, readings.size() - 1)]); };
  results = batch({c, d, e}, {false, false, false, true}, admin, clock);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(sentence(results[0]), movedTo(trash + "/c"));
  EXPECT_EQ(sentence(results[1]), outOfTimeFailure);
  EXPECT_EQ(sentence(results[2]), outOfTimeFailure);
  EXPECT_TRUE(exists(d));
}

TEST_F(MoveTest, BatchesMoveInGroupsWithTheAnswersOfOneByOne) {
  std::vector<std::string> paths;
  // Six more than one group holds, so the batch has to be split even before the special items
  // follow.
  for (std::size_t i = 0; i < groupSize + 6; ++i) paths.push_back(item("f" + std::to_string(i)));
  paths.push_back(dir.write("Library/Caches/f0"));  // the name of an item of the same group
  const std::string engine = folder("Engine");
  const std::string part = item("Engine/part");
  const std::string swapped = item("swapped");
  // Four difficult items: a folder, something inside that folder, a path already in the batch, and
  // a file that is swapped during the move.
  const std::vector<std::string> tail = {engine, part, paths[1], swapped};
  paths.insert(paths.end(), tail.begin(), tail.end());
  std::vector<bool> directories(paths.size(), false);
  // The tail has four items and Engine is its first, so it sits four from the end; all other items
  // are files.
  directories[paths.size() - 4] = true;
  // Taken before anything moves. At the end they show which item really stands under each name.
  std::vector<ino_t> inodes;
  for (const std::string& path : paths) inodes.push_back(inodeOf(path));

  // The last item is swapped for a stand-in once its group's entries are written.
  int groups = 0;
  betweenSteps = [&](Step step) {
    if (step != Step::moveRecorded) return;
    ++groups;
    // Acts just in the group that has recorded the last item. The existing -checked file keeps a
    // later call from swapping a second time.
    if (!ledger.entry(trash + "/swapped") || exists(swapped + "-checked")) return;
    ::rename(swapped.c_str(), (swapped + "-checked").c_str());
    item("swapped", "stand-in");
  };
  const auto results = moveAll({.paths = paths,
                                .directories = directories,
                                .home = home,
                                .user = alice,
                                .roots = places,
                                .isAdministrator = [](uid_t) { return true; }},
                               ledger);
  betweenSteps = nullptr;
  EXPECT_GE(groups, 3) << "a full group, then the rest up to the item inside Engine, then the last";

  ASSERT_EQ(results.size(), paths.size());
  // Collects the name and inode of each item that should have moved, to compare with the ledger as
  // a whole.
  std::map<std::string, ino_t> expected;
  for (std::size_t i = 0; i < groupSize + 6; ++i) {
    EXPECT_EQ(sentence(results[i]), movedTo(trash + "/f" + std::to_string(i)));
    expected[trash + "/f" + std::to_string(i)] = inodes[i];
  }
  // Index groupSize + 6 is the second f0. The first one holds the plain name, so this one becomes
  // f0 2.
  EXPECT_EQ(sentence(results[groupSize + 6]), movedTo(trash + "/f0 2"));
  expected[trash + "/f0 2"] = inodes[groupSize + 6];
  EXPECT_EQ(sentence(results[groupSize + 7]), movedTo(trash + "/Engine"));
  expected[trash + "/Engine"] = inodes[groupSize + 7];
  EXPECT_EQ(sentence(results[groupSize + 8]), because(DeletionRefusal::missing)) << "inside an item moved before it";
  EXPECT_EQ(sentence(results[groupSize + 9]), because(DeletionRefusal::missing)) << "the same path again";
  EXPECT_EQ(sentence(results[groupSize + 10]), because(DeletionRefusal::missing)) << "swapped after its check";
  EXPECT_EQ(contents(swapped), "stand-in");

  // One entry per moved item, none for the stand-in, and each item where its entry says.
  const auto entries = ledger.entries();
  ASSERT_TRUE(entries);
  std::map<std::string, ino_t> recorded;
  for (const Ledger::Entry& e : *entries) recorded[e.trashed] = static_cast<ino_t>(e.inode);
  // Comparing whole maps catches a missing entry as well as one too many, such as an entry left
  // behind for the swapped file.
  EXPECT_EQ(recorded, expected);
  for (const auto& [trashed, inode] : expected) EXPECT_EQ(inodeOf(trashed), inode) << trashed;
}

TEST_F(MoveTest, ANameTakenWhileTheGroupMovesGoesToANameNoOtherItemHolds) {
  // The second item's own name is the one numbering would give the first item on its second try, a
  // 2.
  const std::string a = item("a"), a2 = dir.write("Library/Caches/a 2");
  const ino_t first = inodeOf(a), second = inodeOf(a2);
  betweenSteps = [&](Step step) {
    // At this point both names are written down but nothing has been renamed, so the name a is
    // taken after it was chosen.
    if (step == Step::moveRecorded) dir.write("Users/alice/.Trash/a", "hers");
  };
  const auto results = moveAll(
      {.paths = {a, a2}, .home = home, .user = alice, .roots = places, .isAdministrator = [](uid_t) { return true; }},
      ledger);
  betweenSteps = nullptr;
  ASSERT_EQ(results.size(), 2u);
  // For the first item a is now taken, a 2 is promised to the other item of the group, and a 3 is
  // free.
  EXPECT_EQ(sentence(results[0]), movedTo(trash + "/a 3"));
  EXPECT_EQ(sentence(results[1]), movedTo(trash + "/a 2"));
  // The entry must follow the item to its final name. An entry that stayed at the planned one
  // would make a later put-back fail.
  for (const auto& [trashed, inode] : {std::pair{trash + "/a 3", first}, std::pair{trash + "/a 2", second}}) {
    const auto entry = ledger.entry(trashed);
    ASSERT_TRUE(entry) << trashed;
    EXPECT_EQ(entry->inode, static_cast<std::uint64_t>(inode)) << trashed;
    EXPECT_EQ(inodeOf(trashed), inode) << trashed;
  }
  // The name a now belongs to the file that came in between, so the entry planned for it has to be
  // gone.
  EXPECT_FALSE(ledger.entry(trash + "/a"));
}

TEST_F(MoveTest, PutsBackWhatItMoved) {
  const std::string tool = item("Tool");
  ASSERT_EQ(sentence(move(tool, false)), movedTo(trash + "/Tool"));
  // Something new stands in the original place. The put-back must not overwrite it, and the item
  // and its entry stay for another try.
  dir.write("Library/Application Support/Tool", "occupied");
  EXPECT_EQ(back(trash + "/Tool", tool), placeTakenFailure);
  EXPECT_TRUE(exists(trash + "/Tool"));
  ASSERT_TRUE(ledger.entry(trash + "/Tool"));
  ::unlink(tool.c_str());
  EXPECT_EQ(back(trash + "/Tool", tool), std::nullopt);
  EXPECT_EQ(contents(tool), "x");
  EXPECT_FALSE(exists(trash + "/Tool"));
  // Once the item is back its entry goes too, or it would describe an item that is no longer in
  // the Trash.
  EXPECT_FALSE(ledger.entry(trash + "/Tool"));

  DIR* listing = ::opendir(trash.c_str());
  // Counts names other than the two dot entries by their first two characters. The dot entry has a
  // zero byte second and the double dot a dot, and neither is greater than a dot; a pin folder has
  // a letter there and is counted.
  int left = 0;
  while (const dirent* entry = ::readdir(listing)) left += entry->d_name[0] != '.' || entry->d_name[1] > '.';
  ::closedir(listing);
  EXPECT_EQ(left, 0) << "the folder that held the item is gone";
}

TEST_F(MoveTest, PutBackRefusals) {
  const std::string tool = item("Tool");
  ASSERT_EQ(sentence(move(tool, false)), movedTo(trash + "/Tool"));
  const std::string trashed = trash + "/Tool";

  EXPECT_EQ(back(trashed, tool, [](uid_t) { return false; }),
            "Kelvra's helper answers an administrator's account alone, and this one is not an administrator's now. "
            "The item is still in the Trash.");
  // The item must be named as a direct child of the Trash. A subfolder is refused, and so is a
  // detour through a dot, although it leads to the same file.
  EXPECT_EQ(back(trash + "/sub/Tool", tool), notInTrashFailure);
  EXPECT_EQ(back(trash + "/./Tool", tool), notInTrashFailure);
  EXPECT_EQ(back(dir / "elsewhere/Tool", tool), notInTrashFailure);
  EXPECT_EQ(back(trashed, dir / "elsewhere/Tool"), outsidePlacesFailure);
  EXPECT_EQ(back(trash + "/Nothing", dir / "Library/Application Support/Nothing"), goneFromTrashFailure);
  // The original must equal the one in the entry. Another name in the right folder doesn't do, nor
  // does the right name in another allowed place.
  EXPECT_EQ(back(trashed, dir / "Library/Application Support/Other"), notMovedFromThereFailure);
  EXPECT_EQ(back(trashed, dir / "Library/Caches/Tool"), notMovedFromThereFailure);

  ::chown(trashed.c_str(), alice, alice);
  // Path, inode and entry still match here, so the owner alone causes the refusal. Ownership is
  // then restored for the checks that follow.
  EXPECT_EQ(back(trashed, tool), notSystemsPutBackFailure);
  ::chown(trashed.c_str(), 0, 0);

  const std::string other = item("Other");
  ASSERT_EQ(sentence(move(other, false)), movedTo(trash + "/Other"));
  // Uid 4343 asks with alice's home. The Trash belongs to alice, so being an administrator doesn't
  // help.
  EXPECT_EQ(putBack({.trashed = trash + "/Other",
                     .original = other,
                     .home = home,
                     .user = 4343,
                     .roots = places,
                     .isAdministrator = [](uid_t) { return true; }},
                    ledger),
            trashNotYoursFailure)
      << "another user's Trash";

  // Replaced in the Trash: another inode under the same name.
  ::rename(trashed.c_str(), (trash + "/kept").c_str());
  // The name and the entry stay the same, but the file is another one, so the put-back must
  // compare the inode as well as the path.
  dir.write("Users/alice/.Trash/Tool", "replacement");
  EXPECT_EQ(back(trashed, tool), notMovedFromThereFailure);
  ::unlink(trashed.c_str());
  ::rename((trash + "/kept").c_str(), trashed.c_str());

  Testing::removeTree(dir / "Library/Application Support/Gone");
  // The folder the item came from is removed after the move. The put-back reports that and doesn't
  // make the folder again.
  const std::string inGone = item("Gone/x");
  ASSERT_EQ(sentence(move(inGone, false)), movedTo(trash + "/x"));
  Testing::removeTree(dir / "Library/Application Support/Gone");
  EXPECT_EQ(back(trash + "/x", inGone), folderGoneFailure);

  // Neither the entry nor the item may have been damaged by the refusals above, otherwise this
  // last put-back would fail.
  EXPECT_EQ(back(trashed, tool), std::nullopt) << "after every refusal the item still goes back";
}

TEST_F(MoveTest, PutBackPlacesOnlyTheItemItChecked) {
  Testing::Watchdog watchdog(30, "put-back waiting for the lock");
  const std::string tool = item("Tool");
  ASSERT_EQ(sentence(move(tool, false)), movedTo(trash + "/Tool"));
  const std::string trashed = trash + "/Tool";

  // The caller swaps in a file of its own after the checks, while the put-back waits for the lock.
  std::optional<std::string> result;
  // The put-back has passed its checks and waits for the lock when the real file is renamed aside
  // and one owned by alice takes its name.
  whileWaitingForTheLock([&] { result = back(trashed, tool); },
                         [&] {
                           ::rename(trashed.c_str(), (trash + "/real").c_str());
                           const std::string planted = dir.write("Users/alice/.Trash/Tool", "planted");
                           ::chown(planted.c_str(), alice, alice);
                         });
  EXPECT_EQ(result, notMovedFromThereFailure);
  EXPECT_FALSE(exists(tool)) << "nothing of the caller's reaches the place";
  EXPECT_EQ(contents(trashed), "planted") << "the stand-in went straight back";

  ::unlink(trashed.c_str());
  ::rename((trash + "/real").c_str(), trashed.c_str());
  // With the real file under its name again, the same request succeeds: the refused try kept the
  // entry.
  EXPECT_EQ(back(trashed, tool), std::nullopt);
  EXPECT_EQ(contents(tool), "x");
}

// Collects the names before it returns, so a caller may rename or remove entries while it walks
// the list. A folder that can't be opened gives an empty list, the same as an empty folder.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* listing = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(listing))
      if (std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..")
        names.emplace_back(entry->d_name);
    ::closedir(listing);
  }
  return names;
}

// Alice's own process: swaps a file of hers with every other name in her Trash, over and
// over, until the test closes `stop`. Answers the child's pid.
pid_t startSwapping(const std::string& trash, const int stop[2]) {
  // The child gets a copy of both pipe ends and closes its write end. Otherwise it would keep the
  // pipe open itself and never see the test hang up.
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::close(stop[1]);
  // Groups go first and the user last, because a process that has given up root may no longer
  // change its groups. Setting the real, effective and saved ids together leaves no way back to
  // root.
  if (::setgroups(0, nullptr) != 0 || ::setresgid(alice, alice, alice) != 0 || ::setresuid(alice, alice, alice) != 0)
    ::_exit(2);
  const int folder = ::open(trash.c_str(), O_RDONLY | O_DIRECTORY);
  // The file she swaps with. O_EXCL makes the child end with status 3 if the name is taken
  // already.
  const int bait = ::openat(folder, "bait", O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (folder < 0 || bait < 0 || ::write(bait, "hers", 4) != 4) ::_exit(3);
  for (;;) {
    pollfd p{stop[0], POLLIN, 0};
    // The pipe never carries data; poll returns nonzero when the test has closed the write end.
    // With a timeout of 0 the check doesn't slow the swapping.
    if (::poll(&p, 1, 0) != 0) ::_exit(0);
    // RENAME_EXCHANGE swaps two names in one step, so neither is ever absent. When the three calls
    // succeed, her file lands under the name, goes back, and lands there again. Failures are
    // ignored, because names from the listing may have disappeared by then.
    for (const std::string& name : namesIn(trash)) {
      ::syscall(SYS_renameat2, folder, "bait", folder, name.c_str(), RENAME_EXCHANGE);
      ::syscall(SYS_renameat2, folder, name.c_str(), folder, "bait", RENAME_EXCHANGE);
      ::syscall(SYS_renameat2, folder, "bait", folder, name.c_str(), RENAME_EXCHANGE);
    }
  }
}

TEST_F(MoveTest, SwappingNamesInTheTrashPlantsNothingAndLosesNothing) {
  // KELVRA_ATTACK_SECONDS runs the long form by hand; CI runs a bounded number of rounds.
  const char* seconds = std::getenv("KELVRA_ATTACK_SECONDS");
  // Without the variable this is simply the present and the loop is bounded by 150 rounds. With it
  // the round limit is too high to matter and the time decides.
  const double until = monotonicNow().secondsSinceReferenceDate + (seconds ? std::atof(seconds) : 0);
  const int rounds = seconds ? 1 << 30 : 150;
  Testing::Watchdog watchdog(seconds ? std::atof(seconds) + 60 : 120, "swapping attack");
  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  const pid_t attacker = startSwapping(trash, stop);
  ASSERT_GT(attacker, 0);

  const std::string source = dir / "Library/Application Support";
  const std::string tool = source + "/Tool";
  // Inodes of the root files made during the run. They are compared at the end with those found,
  // so losses and unexpected items both show.
  std::set<ino_t> rootItems;
  int moved = 0, putBack = 0, round = 0;
  for (; round < rounds && (!seconds || monotonicNow().secondsSinceReferenceDate < until); ++round) {
    // Makes a new item only when the place is empty. After a refused move, or a successful
    // put-back, the one standing there is used again.
    if (!exists(tool)) rootItems.insert(inodeOf(item("Tool", "root " + std::to_string(round))));
    const MoveResult result = move(tool, false);
    if (const auto* trashed = std::get_if<std::string>(&result)) {
      ++moved;
      // An empty optional is success, so its negation adds 1. A refused put-back is allowed: her
      // swaps may have changed what the name leads to.
      putBack += !back(*trashed, tool).has_value();
    }
    // Checked after each round, whatever the move and the put-back answered: a file of alice's in
    // this folder would mean that a put-back carried it out of her Trash.
    for (const std::string& name : namesIn(source)) {
      struct stat st;
      ASSERT_EQ(::lstat((source + "/" + name).c_str(), &st), 0);
      ASSERT_EQ(st.st_uid, 0u) << "a file of hers reached " << name << " in round " << round;
    }
  }
  ::close(stop[1]);
  int status = 0;
  // Status 0 shows that the child reached its loop and ended by the hang-up. Codes 2 and 3 would
  // mean it never swapped anything.
  ASSERT_EQ(::waitpid(attacker, &status, 0), attacker);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(stop[0]);

  // Every root item is in its place or directly in the Trash, none held in a pin folder.
  // (Her renames move root items between names of her Trash, so a ledger entry may name
  // another of them: that is hers to sort out, and no item of root's left its two places.)
  std::set<ino_t> found;
  if (exists(tool)) found.insert(inodeOf(tool));
  int leftEmpty = 0;
  for (const std::string& name : namesIn(trash)) {
    struct stat st;
    ASSERT_EQ(::lstat((trash + "/" + name).c_str(), &st), 0);
    // A pin folder that she took away before the helper looked at it stays; it is empty,
    // so she can remove it.
    if (S_ISDIR(st.st_mode)) {
      EXPECT_TRUE(namesIn(trash + "/" + name).empty()) << "an item stayed in the pin folder " << name;
      ++leftEmpty;
      continue;
    }
    // Her own file is in the Trash as well and is left out by its owner.
    if (st.st_uid == 0) found.insert(st.st_ino);
  }
  std::printf("%d rounds: %d moved, %d put back, %d empty pin folders left\n", round, moved, putBack, leftEmpty);
  EXPECT_EQ(found, rootItems) << "no root item was lost";
  // A helper that refused each move would lose nothing either, so at least one must have
  // succeeded.
  EXPECT_GT(moved, 0);
}

// Where an item of the move or put-back stands once a helper that stopped at `step` was
// followed by `restart`: in its place, or in the Trash under its ledger entry, no pin left.
class StoppedHelperTest : public MoveTest {
 protected:
  // Moves `path` in a helper of its own that is killed once it reaches `step`.
  void moveStoppedAt(Step step, const std::string& path) {
    // SIGKILL lets no cleanup run, and the child reports it as 128 + 9 = 137. If the step is never
    // reached the child returns 0 and this fails, so a test can't pass without the stop. The
    // callback is set in the child and doesn't touch the parent.
    EXPECT_EQ(Testing::inChild([&] {
                betweenSteps = [step](Step reached) {
                  if (reached == step) ::raise(SIGKILL);
                };
                move(path, false);
                return 0;
              }),
              128 + SIGKILL);
  }

  // Finds the item by inode, because its name in the Trash may differ from its original one. The
  // argument called step is just text for the failure messages.
  void expectInOrder(ino_t inode, const std::string& original, const char* step) {
    const auto entries = ledger.entries();
    ASSERT_TRUE(entries);
    // True when the item is in its original place. If the loop below finds it in the Trash, the
    // ledger decides instead.
    bool accounted = inodeOf(original) == inode;
    for (const std::string& name : namesIn(dir / "db/ledger"))
      EXPECT_FALSE(name.starts_with("pin-")) << step << ": the record of a pin stayed";
    for (const std::string& name : namesIn(trash)) {
      EXPECT_FALSE(name.starts_with(".kelvra-pin-")) << step << ": a pin folder stayed";
      const std::string path = trash + "/" + name;
      if (inodeOf(path) != inode) continue;
      // Path and inode must match in the same entry; one that names this path for another item
      // doesn't count.
      accounted = std::any_of(entries->begin(), entries->end(),
                              [&](const Ledger::Entry& e) { return e.trashed == path && e.inode == inode; });
      EXPECT_TRUE(accounted) << step << ": in the Trash as " << name << " without its entry";
    }
    EXPECT_TRUE(accounted) << step << ": the item is neither in its place nor in the Trash";
  }
};

TEST_F(StoppedHelperTest, EveryStepEndsInItsPlaceOrInTheTrashWithItsEntry) {
  const std::pair<Step, const char*> steps[] = {
      {Step::movePinned, "pinned by a move"},        {Step::moveRecorded, "move recorded"},
      {Step::moveInTrash, "move in the Trash"},      {Step::putBackPinned, "pinned by a put-back"},
      {Step::putBackPlaced, "put-back placed"},
  };
  bool first = true;
  for (const auto& [step, what] : steps) {
    const std::string tool = item("Tool");
    const ino_t inode = inodeOf(tool);
    // Moves the item and then puts it back in one process, so the steps of both operations are
    // reached. The capture turns the structured binding into an ordinary variable that the inner
    // callback can copy.
    const int status = Testing::inChild([&, step = step] {
      betweenSteps = [step](Step reached) {
        if (reached == step) ::raise(SIGKILL);
      };
      const MoveResult result = move(tool, false);
      if (const auto* trashed = std::get_if<std::string>(&result)) back(*trashed, tool);
      return 0;
    });
    EXPECT_EQ(status, 128 + SIGKILL) << what;
    // The first step is recovered by the next move into the same Trash, the others by the call
    // made at start-up, so both ways are covered.
    if (first) {
      // The next move into this Trash finds the pinned item before it acts.
      const std::string other = item("Other");
      EXPECT_EQ(sentence(move(other, false)), movedTo(trash + "/Other"));
      first = false;
    } else {
      Ledger restarted{dir / "db/ledger", 0};
      recoverStranded(restarted);
    }
    expectInOrder(inode, tool, what);
    // Empties the Trash and the place, so that the next step starts again with a plain Tool.
    for (const std::string& name : namesIn(trash)) Testing::removeTree(trash + "/" + name);
    if (exists(tool)) ::unlink(tool.c_str());
  }

  // Half-written ledgers of an ended process go at start-up; other files stay.
  const std::string leftover = dir.write("db/ledger/.moves.plist.0123456789abcdef", "half");
  const std::string kept = dir.write("db/ledger/.moves.plist.notours", "x");
  recoverStranded(ledger);
  EXPECT_FALSE(exists(leftover));
  EXPECT_TRUE(exists(kept));
}

TEST_F(StoppedHelperTest, AGroupStoppedAnywhereLeavesEachItemInItsPlaceOrInTheTrashWithItsEntry) {
  // A place to stop: the process is killed when it reaches the step for the nth time. With
  // movePinned and 2, the first arrival passes and the second is fatal.
  struct Stop {
    Step step;
    int nth;
    const char* what;
  };
  const Stop stops[] = {
      {Step::moveRecorded, 1, "group recorded, nothing moved"},
      {Step::movePinned, 2, "the last item pinned"},
      {Step::moveInTrash, 1, "the first item in the Trash, the last not yet moved"},
      {Step::moveGroupSynced, 1, "all synced, the stand-in's entry not yet dropped"},
  };
  for (const Stop& stop : stops) {
    const std::string a = item("a"), b = item("b"), c = item("c");
    const ino_t first = inodeOf(a), last = inodeOf(c);
    const int status = Testing::inChild([&] {
      int seen = 0;
      // The swap comes before the count. A stop at the first moveRecorded therefore also leaves b
      // swapped, as the checks after the restart expect.
      betweenSteps = [&](Step reached) {
        // b turns into a stand-in once its entry is written.
        if (reached == Step::moveRecorded && ledger.entry(trash + "/b") && !exists(b + "-checked")) {
          ::rename(b.c_str(), (b + "-checked").c_str());
          item("b", "stand-in");
        }
        if (reached == stop.step && ++seen == stop.nth) ::raise(SIGKILL);
      };
      moveAll({.paths = {a, b, c}, .home = home, .user = alice, .roots = places,
               .isAdministrator = [](uid_t) { return true; }},
              ledger);
      return 0;
    });
    EXPECT_EQ(status, 128 + SIGKILL) << stop.what;
    Ledger restarted{dir / "db/ledger", 0};
    recoverStranded(restarted);
    expectInOrder(first, a, stop.what);
    expectInOrder(last, c, stop.what);
    EXPECT_TRUE(exists(b)) << stop.what << ": the stand-in stays in place";
    EXPECT_FALSE(exists(trash + "/b")) << stop.what;
    for (const std::string& name : namesIn(trash)) Testing::removeTree(trash + "/" + name);
    // The checked b was renamed aside, so it needs removing too, or the next run would take the
    // swap as done already.
    for (const std::string& path : {a, b, c, b + "-checked"}) ::unlink(path.c_str());
  }
}

TEST_F(StoppedHelperTest, APinSheRenamedIsStillRecoveredByItsRecord) {
  const std::string tool = item("Tool");
  const ino_t inode = inodeOf(tool);
  moveStoppedAt(Step::movePinned, tool);
  std::string pin;
  for (const std::string& name : namesIn(trash))
    if (name.starts_with(".kelvra-pin-")) pin = name;
  ASSERT_FALSE(pin.empty());
  // Nothing in the new name marks the folder as a pin, so the recovery has to find it through the
  // record kept with the ledger.
  ASSERT_EQ(::rename((trash + "/" + pin).c_str(), (trash + "/renamed").c_str()), 0);
  Ledger restarted{dir / "db/ledger", 0};
  recoverStranded(restarted);
  expectInOrder(inode, tool, "pinned, then renamed by her");
  EXPECT_FALSE(exists(trash + "/renamed"));
}

TEST_F(StoppedHelperTest, AStopWhileAPinIsTakenAwayLeavesNeitherThePinNorItsRecord) {
  const std::string tool = item("Tool");
  const ino_t inode = inodeOf(tool);
  // The kill falls after the pin folder is gone and before its record is. The next start has to
  // drop a record that leads to no folder.
  moveStoppedAt(Step::pinRemoved, tool);
  Ledger restarted{dir / "db/ledger", 0};
  recoverStranded(restarted);
  expectInOrder(inode, tool, "stopped between the pin and its record");
}

TEST_F(StoppedHelperTest, AStaleRecordLeavesAnotherRootFolderAlone) {
  // A helper stopped once the item left the pin: the pin is empty and still recorded.
  const std::string tool = item("Tool");
  moveStoppedAt(Step::moveInTrash, tool);
  // She empties her Trash of the empty pin, as she may; its record stays.
  for (const std::string& name : namesIn(trash)) {
    if (name.starts_with(".kelvra-pin-")) {
      ASSERT_EQ(::rmdir((trash + "/" + name).c_str()), 0);
    }
  }
  // A root-only folder in her home (one a tool run with sudo made) comes into her Trash by
  // her own hand before the helper starts again, and the file system gave it the pin's
  // inode number (ext4 hands a freed number out again at once): the record says so.
  const std::string secrets = dir.folder("Users/alice/Secrets");
  ::chmod(secrets.c_str(), 0700);
  dir.write("Users/alice/Secrets/item", "root's");
  ASSERT_EQ(::rename(secrets.c_str(), (trash + "/Secrets").c_str()), 0);
  int records = 0;
  for (const std::string& name : namesIn(dir / "db/ledger")) {
    // Looks at pin records alone and leaves the ledger's own files in the folder as they are.
    if (!name.starts_with("pin-")) continue;
    const std::string path = dir / "db/ledger" + "/" + name;
    // Decodes the record and replaces its inode field alone, so the other fields still describe
    // the old pin and the recovery meets a matching number on the wrong folder.
    auto record = Platform::PropertyList::decode(contents(path));
    ASSERT_TRUE(record && record->as<Platform::PropertyList::Dictionary>());
    (*record->as<Platform::PropertyList::Dictionary>())["inode"] =
        Platform::PropertyList::Value(static_cast<std::int64_t>(inodeOf(trash + "/Secrets")));
    const auto bytes = Platform::PropertyList::encode(*record, Platform::PropertyList::Format::binary);
    ASSERT_TRUE(bytes);
    dir.write("db/ledger/" + name, *bytes);
    ++records;
  }
  // Proves that a record was there and was changed. With none, the checks below would pass without
  // testing anything.
  ASSERT_EQ(records, 1);

  Ledger restarted{dir / "db/ledger", 0};
  recoverStranded(restarted);
  // A recovery that went by the inode alone would take this folder for the pin and carry its
  // content out into the Trash, where the next check looks for it.
  EXPECT_EQ(contents(trash + "/Secrets/item"), "root's") << "what the folder holds stays in it";
  EXPECT_FALSE(exists(trash + "/item"));
  for (const std::string& name : namesIn(dir / "db/ledger"))
    EXPECT_FALSE(name.starts_with("pin-")) << "a record whose folder is gone goes";
}

TEST_F(StoppedHelperTest, AFolderOfHersNamedLikeAPinIsLeftAlone) {
  // She moves a root-only folder into her Trash, as she may, and gives it a pin's name.
  const std::string secrets = folder("Secrets");
  ::chmod(secrets.c_str(), 0700);
  item("Secrets/item", "root's");
  // Moved in by the helper, so the folder has an entry under its first name. The rename that
  // follows changes neither that entry nor the inode.
  ASSERT_EQ(sentence(move(secrets, true)), movedTo(trash + "/Secrets"));
  // Has the beginning of a pin's name, but no record belongs to it. The name alone must not make
  // the recovery empty the folder.
  const std::string namedLikeAPin = trash + "/.kelvra-pin-1-0";
  ASSERT_EQ(::rename((trash + "/Secrets").c_str(), namedLikeAPin.c_str()), 0);

  Ledger restarted{dir / "db/ledger", 0};
  recoverStranded(restarted);
  // A new process looks through her Trash once more before its first move there.
  EXPECT_EQ(Testing::inChild([&] {
              const std::string other = item("Other");
              return sentence(move(other, false)) == movedTo(trash + "/Other") ? 0 : 1;
            }),
            0);
  EXPECT_EQ(contents(namedLikeAPin + "/item"), "root's") << "what her folder holds stays in it";
  EXPECT_FALSE(exists(trash + "/item"));
  const auto entry = ledger.entry(trash + "/Secrets");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->inode, inodeOf(namedLikeAPin)) << "so she can still name it back and put it back";
}

void MoveTest::expectSwapRefused(Step when, StandIn standIn) {
  const std::map<StandIn, const char*> names = {{StandIn::movedInFull, "Full"},
                                                {StandIn::movedInEmpty, "Empty"},
                                                {StandIn::freshRootsFull, "Fresh"},
                                                {StandIn::freshHers, "Hers"},
                                                {StandIn::otherVolume, "Volume"}};
  const std::string name = names.at(standIn);
  SCOPED_TRACE(name + (when == Step::pinMade ? ", before the helper's look" : ", after the helper's look"));
  const bool holdsItem = standIn == StandIn::movedInFull || standIn == StandIn::freshRootsFull;
  if (standIn == StandIn::movedInFull || standIn == StandIn::movedInEmpty) {
    const std::string hers = folder(name);
    ASSERT_EQ(::chmod(hers.c_str(), 0700), 0);
    if (holdsItem) item(name + "/item", "root's");
    ASSERT_EQ(sentence(move(hers, true)), movedTo(trash + "/" + name));
    // Made an hour ago, as far as a volume that stamps no birth can tell; where it does,
    // the file systems' clock moves past the birth within a tick.
    const timespec hourAgo{::time(nullptr) - 3600, 0};
    // Sets the access and modification times, which is as much as utimensat can change: the birth
    // time stays that of the real creation.
    const timespec times[] = {hourAgo, hourAgo};
    ASSERT_EQ(::utimensat(AT_FDCWD, (trash + "/" + name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    const auto born = Platform::NoFollowFolder::open(trash + "/" + name)->birthTime();
    ASSERT_TRUE(born);
    // Spins until the file clock is past the folder's birth. Otherwise the birth could share a
    // tick with the helper's reading and the old folder would pass for a new one.
    while (Platform::stampedSince(*born, Platform::fileClockNow())) {
    }
  }
  const std::string tool = item("Tool");
  const ino_t toolInode = inodeOf(tool);

  // Filled when the callback has acted, so it also serves as the sign that the swap took place and
  // mustn't happen twice.
  std::string pinName;
  ino_t standInInode = 0;
  betweenSteps = [&](Step reached) {
    if (reached != when || !pinName.empty()) return;
    // The pin's name is random, so it has to be looked up by its beginning.
    for (const std::string& child : namesIn(trash))
      if (child.starts_with(".kelvra-pin-")) pinName = child;
    const std::string pin = trash + "/" + pinName;
    // Nothing is renamed here: the mount covers the pin, and the same name now leads to the root
    // folder of the new volume, with another inode.
    if (standIn == StandIn::otherVolume) {
      EXPECT_EQ(::mount("tmpfs", pin.c_str(), "tmpfs", 0, "mode=0700,size=1m"), 0);
      standInInode = inodeOf(pin);
      return;
    }
    // Made inside the callback, after the helper has made its pin, so its age can't give it away.
    // What remains is that it isn't empty.
    if (standIn == StandIn::freshRootsFull) {
      ASSERT_EQ(::mkdir((trash + "/" + name).c_str(), 0700), 0);
      dir.write("Users/alice/.Trash/" + name + "/item", "root's");
    }
    // She sees the new name in her Trash and puts a folder there in its place.
    EXPECT_EQ(Testing::asUser(alice, alice,
                              [&] {
                                if (standIn == StandIn::freshHers && ::mkdir((trash + "/" + name).c_str(), 0700) != 0)
                                  return 1;
                                return ::rename(pin.c_str(), (trash + "/made").c_str()) == 0 &&
                                               ::rename((trash + "/" + name).c_str(), pin.c_str()) == 0
                                           ? 0
                                           : 1;
                              }),
              0);
    standInInode = inodeOf(pin);
  };
  const MoveResult result = move(tool, false);
  betweenSteps = nullptr;
  // If the step was never reached, nothing was swapped and the refusal below would prove nothing.
  ASSERT_FALSE(pinName.empty());
  // A name no one can know before it is made: 128 random bits.
  const std::string key = pinName.substr(std::string_view(".kelvra-pin-").size());
  // 32 hexadecimal digits of 4 bits each make up the 128 bits.
  EXPECT_EQ(key.size(), 32u) << pinName;
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << pinName;
  EXPECT_TRUE(std::holds_alternative<Failure>(result)) << sentence(result);
  EXPECT_EQ(inodeOf(tool), toolInode) << "the item stays in its place";
  EXPECT_FALSE(ledger.entry(trash + "/Tool"));
  for (const std::string& record : namesIn(dir / "db/ledger"))
    EXPECT_FALSE(record.starts_with("pin-")) << "the stand-in was recorded as a pin";
  // After its look the helper knows the folder it made and removes it even under the new name.
  // Before the look it has nothing to recognise it by, so that case isn't checked.
  if (when == Step::pinSeen) {
    EXPECT_FALSE(exists(trash + "/made")) << "the folder the helper made and saw stays";
  }

  // The next start, and the next move into her Trash, leave the stand-in as it is.
  Ledger restarted{dir / "db/ledger", 0};
  recoverStranded(restarted);
  const std::string other = item("Other");
  EXPECT_EQ(sentence(move(other, false)), movedTo(trash + "/Other"));
  const std::string kept = trash + "/" + pinName;
  // The inode shows that this is still the same folder and not one made anew under the name.
  EXPECT_EQ(inodeOf(kept), standInInode) << "the stand-in stays where she put it";
  if (holdsItem) EXPECT_EQ(contents(kept + "/item"), "root's") << "what it holds stays in it";
  else EXPECT_TRUE(namesIn(kept).empty());
  EXPECT_FALSE(exists(trash + "/item"));

  // A mount point can't be removed while it is in use, so the volume is detached before the Trash
  // is emptied.
  if (standIn == StandIn::otherVolume) ::umount2(kept.c_str(), MNT_DETACH);
  // One test runs several swaps with the same names, so each call leaves the Trash and the places
  // as it found them.
  for (const std::string& child : namesIn(trash)) Testing::removeTree(trash + "/" + child);
  for (const std::string& path : {tool, other}) ::unlink(path.c_str());
}

// Each check of a new pin refuses a stand-in that the others let through: a folder of hers
// (not root's alone), one the helper moved into her Trash earlier (stamped before the
// helper's clock reading), a root-only one made since that holds something (not empty),
// and a swap after the helper's look (the name no longer leads to what it opened).
TEST_F(MoveTest, AFolderSwappedInAtANewPinsNameIsRefusedAndLeftAlone) {
  // The mounted volume is left to the next test, which runs in a mount namespace of its own; this
  // one works directly in the test process.
  for (const auto standIn : {StandIn::movedInFull, StandIn::movedInEmpty, StandIn::freshHers})
    for (const Step when : {Step::pinMade, Step::pinSeen}) expectSwapRefused(when, standIn);
  expectSwapRefused(Step::pinMade, StandIn::freshRootsFull);
}

// A user's Trash may lie on any kind of volume, and some keep neither birth times nor
// fractions of a second: moves and put-backs are served on each, and every stand-in at a
// new pin's name is refused on each, a root-only volume mounted there too.
TEST_F(MoveTest, MovesAndRefusesStandInsOnEveryKindOfVolume) {
  if (!Testing::canUseMountNamespaces()) GTEST_SKIP() << "mount namespaces are refused here";
  Testing::Watchdog watchdog(120, "moves on every kind of volume");
  int mounted = 0;
  for (std::size_t k = 0; k < Testing::volumeKinds().size(); ++k) {
    const Testing::VolumeKind& kind = Testing::volumeKinds()[k];
    SCOPED_TRACE(kind.name);
    // The status carries the result out of the child: 0 passed, 1 a check failed, 10 no namespace,
    // 11 this kind of volume can't be mounted here and is left out.
    const int status = Testing::inChild([&] {
      if (!Testing::enterPrivateMountNamespace()) return 10;
      std::string why;
      // Mounts over the scratch folder itself, so home, Trash, places and ledger all lie on the
      // volume under their usual paths. The image's path is inside that folder and is used before
      // the mount covers it.
      if (!Testing::mountVolume(kind, dir / ("volume" + std::to_string(k) + ".img"), dir.path(), &why)) {
        std::printf("%s is left out: %s\n", kind.name.c_str(), why.c_str());
        return 11;
      }
      layOut();
      const std::string tool = item("Tool.plist");
      const std::string engine = folder("Engine");
      item("Engine/inside/file", "root's");
      // Repeating shows that a put-back leaves nothing behind: a leftover name or entry from one
      // round would turn up as a number or a refusal in the next.
      for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(sentence(move(tool, false)), movedTo(trash + "/Tool.plist")) << round;
        EXPECT_EQ(sentence(move(engine, true)), movedTo(trash + "/Engine")) << round;
        EXPECT_EQ(back(trash + "/Tool.plist", tool), std::nullopt) << round;
        EXPECT_EQ(back(trash + "/Engine", engine), std::nullopt) << round;
      }
      EXPECT_EQ(contents(engine + "/inside/file"), "root's");
      EXPECT_EQ(namesIn(trash), std::vector<std::string>{}) << "no pin folder stays";
      for (const auto standIn : {StandIn::movedInEmpty, StandIn::freshHers, StandIn::otherVolume})
        for (const Step when : {Step::pinMade, Step::pinSeen}) expectSwapRefused(when, standIn);
      expectSwapRefused(Step::pinMade, StandIn::freshRootsFull);
      // Failed expectations in a child are counted in the child, so they must be turned into an
      // exit status for the parent to see them.
      return ::testing::Test::HasFailure() ? 1 : 0;
    });
    if (status != 11) ++mounted;
    EXPECT_TRUE(status == 0 || status == 11) << status;
  }
  // Reached without a mounted volume when each kind was left out. The test is then reported as
  // skipped and not as passed.
  if (mounted == 0) GTEST_SKIP() << "mounting through a loop device is refused here";
}


}  // namespace
