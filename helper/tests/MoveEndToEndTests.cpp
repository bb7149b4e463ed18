// Moves into a user's Trash and put-backs through the real KelvraHelper, asked by a
// stamped client running as an administrator of the fixture accounts, in the small
// system, where the Trash and the places lie on one file system as on a Mac.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "HelperSystem.h"
#include "trash/DeletionRefusal.h"
#include "trash/PrivilegedTrash.h"
#include "trash/PrivilegedTrashClient.h"
#include "trash/PrivilegedTrashLedger.h"
#include "trash/PrivilegedTrashMove.h"
#include "trash/PrivilegedTrashRules.h"

namespace {

using namespace HelperTesting;
namespace PrivilegedTrash = TrashKit::PrivilegedTrash;

const std::string trash = "/Users/alice/.Trash";
const std::string support = "/Library/Application Support";
const std::string ledgerFile = std::string(PrivilegedTrash::ledgerFolder) + "/moves.plist";

// lstat looks at the last component itself, so a link counts as existing even when its target is
// gone.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The chmod gives the last folder mode 0755 whatever the umask; parents created on the way keep
// the mode the umask leaves them.
void makeFolder(const std::string& path) {
  std::filesystem::create_directories(path);
  ::chmod(path.c_str(), 0755);
}

// Whatever does not decode counts as no entries, so cases that index into the result assert its
// size first.
std::vector<PrivilegedTrash::Ledger::Entry> ledger() {
  return PrivilegedTrash::LedgerFormat::decode(read(ledgerFile)).value_or(std::vector<PrivilegedTrash::Ledger::Entry>{});
}

const std::string client = "KelvraMoveClient";
// Leaves the client running, for cases that act between its connection and its call or that need
// several clients at once. HelperSystem::finish then collects the outcome.
Running start(uid_t user, std::vector<std::string> args) { return HelperSystem::start(user, client, std::move(args)); }
Outcome run(uid_t user, std::vector<std::string> args) { return HelperSystem::run(user, client, std::move(args)); }

// Runs `body` with the helper started. The failure check is needed because a fatal assertion only
// leaves the function it stands in: without it, `body` would go on after a failed start.
void inSystem(const std::function<void()>& body) {
  inHelperSystem({KELVRA_HELPER_EXECUTABLE, KELVRA_MOVE_CLIENT}, [&](HelperSystem& system) {
    system.startHelper();
    if (!::testing::Test::HasFailure()) body();
  });
}

// The client prints one such line for each item, in the order the items were asked for, so a whole
// answer can be compared as joined lines.
std::string moved(const std::string& path) { return "moved " + path + "\n"; }
std::string left(const std::string& sentence) { return "left " + sentence + "\n"; }

TEST(MoveEndToEnd, MovesRootsItemsIntoTheTrashAndPutsThemBack) {
  inSystem([] {
    makeFolder(support + "/Tool/Data");
    write(support + "/Tool/Data/settings", "tool");
    write("/Library/LaunchDaemons/com.example.tool.plist", "daemon");
    // The inode is noted before the move. A rename within one file system keeps it, so the ledger
    // entry can be checked against the folder that was really moved.
    struct stat folder;
    ASSERT_EQ(::lstat((support + "/Tool").c_str(), &folder), 0);

    // Each path is followed by a flag, here 1 for the folder and 0 for the plain file.
    Outcome outcome =
        run(alice, {"move", support + "/Tool", "1", "/Library/LaunchDaemons/com.example.tool.plist", "0"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output, moved(trash + "/Tool") + moved(trash + "/com.example.tool.plist"));
    EXPECT_EQ(read(trash + "/Tool/Data/settings"), "tool");
    EXPECT_FALSE(exists(support + "/Tool"));

    auto entries = ledger();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].trashed, trash + "/Tool");
    EXPECT_EQ(entries[0].original, support + "/Tool");
    EXPECT_EQ(entries[0].inode, folder.st_ino);
    EXPECT_EQ(entries[0].user, alice);
    EXPECT_EQ(entries[1].original, "/Library/LaunchDaemons/com.example.tool.plist");

    // A new file at the same place meets its own name already in the Trash. The number goes before
    // the extension: "com.example.tool 2.plist".
    write("/Library/LaunchDaemons/com.example.tool.plist", "second");
    outcome = run(alice, {"move", "/Library/LaunchDaemons/com.example.tool.plist", "0"});
    EXPECT_EQ(outcome.output, moved(trash + "/com.example.tool 2.plist"));

    EXPECT_EQ(run(alice, {"putback", trash + "/Tool", support + "/Tool"}).output, "put back\n");
    EXPECT_EQ(read(support + "/Tool/Data/settings"), "tool");
    // The original place is occupied again, so the put-back must leave both files alone and answer
    // with a sentence instead of overwriting "third".
    write("/Library/LaunchDaemons/com.example.tool.plist", "third");
    EXPECT_EQ(run(alice, {"putback", trash + "/com.example.tool.plist",
                                  "/Library/LaunchDaemons/com.example.tool.plist"})
                  .output,
              left(PrivilegedTrash::placeTakenFailure));
    ::unlink("/Library/LaunchDaemons/com.example.tool.plist");
    // Both trashed plists came from this one place. Reading "second" afterwards proves that the
    // item named in the call came back, and the one entry left belongs to the first.
    EXPECT_EQ(run(alice, {"putback", trash + "/com.example.tool 2.plist",
                                  "/Library/LaunchDaemons/com.example.tool.plist"})
                  .output,
              "put back\n");
    EXPECT_EQ(read("/Library/LaunchDaemons/com.example.tool.plist"), "second");
    entries = ledger();
    ASSERT_EQ(entries.size(), 1u) << "the put-backs removed their entries";
    EXPECT_EQ(entries[0].trashed, trash + "/com.example.tool.plist");

    // The paths must show up in the log only as <private>, while the account number is readable.
    // The newline in each searched text pins the end of the line, so nothing may follow it.
    const std::string log = HelperSystem::log();
    EXPECT_NE(log.find("info [com.kelvraworks.kelvra:helper] Moved <private> to <private> for 501\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("info [com.kelvraworks.kelvra:helper] Put back <private> for 501\n"), std::string::npos);
    EXPECT_NE(log.find("info [com.kelvraworks.kelvra:helper] Left <private> in the Trash: " +
                       std::string(PrivilegedTrash::placeTakenFailure) + "\n"),
              std::string::npos);
  });
}

TEST(MoveEndToEnd, RefusesLinksOnTheWayAndOtherPeoplesFiles) {
  inSystem([] {
    write("/Library/LaunchDaemons/com.example.tool.plist", "daemon");
    ::symlink("/Library/LaunchDaemons", "/Users/alice/Library/Daemons");
    makeFolder(support + "/Shared/deep");
    // Only this file, two levels down, is given to bob. The refusal of the folder therefore shows
    // that its contents are examined and not just the folder itself.
    write(support + "/Shared/deep/theirs", "bob's");
    ::chown((support + "/Shared/deep/theirs").c_str(), bob, staff);
    write(support + "/Mine", "x");
    ::chown((support + "/Mine").c_str(), alice, staff);

    // Four items are refused for four different reasons: a link on the way, bob's file inside a
    // folder, an item that belongs to alice and not to the system, and a path where nothing
    // exists. One refusal does not stop the items after it.
    const Outcome outcome =
        run(alice, {"move", "/Users/alice/Library/Daemons/com.example.tool.plist", "0", support + "/Shared",
                            "1", support + "/Mine", "0", support + "/Gone", "0"});
    EXPECT_EQ(outcome.output, left(PrivilegedTrash::renameFailure(ELOOP)) + left(PrivilegedTrash::othersFilesFailure) +
                                  left(PrivilegedTrash::notSystemsMoveFailure) +
                                  left(std::string(TrashKit::explanation(TrashKit::DeletionRefusal::missing))));
    EXPECT_TRUE(exists("/Library/LaunchDaemons/com.example.tool.plist"));
    EXPECT_TRUE(exists(support + "/Shared/deep/theirs"));
    // A refused item must leave no ledger entry, since nothing of it lies in the Trash to put
    // back.
    EXPECT_TRUE(ledger().empty());
    const std::string log = HelperSystem::log();
    EXPECT_NE(log.find("info [com.kelvraworks.kelvra:helper] Left <private>: " +
                       std::string(PrivilegedTrash::othersFilesFailure) + "\n"),
              std::string::npos)
        << log;
  });
}

TEST(MoveEndToEnd, AnAdministratorNoLongerOneGetsTheSentenceForEveryItem) {
  inSystem([] {
    write(support + "/A", "a");
    write(support + "/B", "b");
    // With "held" the client connects, prints "accepted" and waits for a line before it sends its
    // call.
    const auto running = start(alice, {"held", "move", support + "/A", "0", support + "/B", "0"});
    ASSERT_EQ(HelperSystem::readLine(running), "accepted");
    // Alice loses her rights after the connection was accepted and before the call is sent. The
    // order matters: changed earlier, the connection itself would be refused, and the check made
    // for the call would go untested.
    ASSERT_TRUE(Testing::writeAccountFiles({{"alice", alice, false}, {"bob", bob, false}}));
    ASSERT_EQ(::write(running.input, "go\n", 3), 3);
    const std::string sentence = std::string(PrivilegedTrash::notAdministratorFailure) + PrivilegedTrash::stayedSuffix;
    // The reason concerns the caller, yet the answer still carries one line for each of the two
    // paths.
    EXPECT_EQ(HelperSystem::finish(running).output, left(sentence) + left(sentence));
    EXPECT_TRUE(exists(support + "/A"));
    EXPECT_TRUE(exists(support + "/B"));
    EXPECT_EQ(run(alice, {"move", support + "/A", "0"}).output, "no reply\n") << "refused at once now";
  });
}

TEST(MoveEndToEnd, ClientsAtOnceGetDistinctNamesAndOneEntryEach) {
  inSystem([] {
    std::vector<Running> clients;
    // Each client gets a source folder of its own, but the items are all called Tool, so they
    // collide only in the Trash. The content is the client's number, which later tells the items
    // apart.
    for (int i = 0; i < 6; ++i) {
      makeFolder(support + "/From" + std::to_string(i));
      write(support + "/From" + std::to_string(i) + "/Tool", std::to_string(i));
    }
    // All six are started before the first is waited for, so that their moves can overlap.
    for (int i = 0; i < 6; ++i)
      clients.push_back(start(alice, {"move", support + "/From" + std::to_string(i) + "/Tool", "0"}));
    std::set<std::string> names;
    for (auto& running : clients) {
      const Outcome outcome = HelperSystem::finish(running);
      // Searching backwards from position 0 is a test for a prefix. What follows differs, because
      // all but one client get a changed name.
      EXPECT_EQ(outcome.output.rfind("moved " + trash + "/Tool", 0), 0u) << outcome.output;
      names.insert(outcome.output);
    }
    EXPECT_EQ(names.size(), 6u) << "every client got a name of its own";
    const auto entries = ledger();
    ASSERT_EQ(entries.size(), 6u);
    std::set<std::string> trashed, originals;
    for (const auto& entry : entries) {
      trashed.insert(entry.trashed);
      originals.insert(entry.original);
      // Ties each entry to its own file. "/From" has 5 characters, so the character after them in
      // /Library/Application Support/From3/Tool is "3", which must be the content of the trashed
      // file. Two entries with swapped names would fail. Taking one character works while there
      // are at most ten clients.
      EXPECT_EQ(read(entry.trashed), entry.original.substr(support.size() + 5, 1));
    }
    EXPECT_EQ(trashed.size(), 6u);
    EXPECT_EQ(originals.size(), 6u);
  });
}

// The application's client over the real helper: moves and put-backs, the helper's
// sentences passed on, and the presets for an account the helper refuses.
TEST(MoveEndToEnd, TheApplicationsClientMovesPutsBackAndPassesSentencesOn) {
  inHelperSystem({KELVRA_HELPER_EXECUTABLE, KELVRA_APP_CLIENT}, [](HelperSystem& system) {
    system.startHelper();
    if (::testing::Test::HasFailure()) return;
    const auto app = [](uid_t user, std::vector<std::string> args) {
      return HelperSystem::run(user, "KelvraAppClient", std::move(args)).output;
    };
    // A call about a single thing answers with one "said" line, while a move answers with a "left"
    // line for each item that stayed.
    const auto said = [](const std::string& sentence) { return "said " + sentence + "\n"; };
    write(support + "/Tool", "tool");
    const std::string missing(TrashKit::explanation(TrashKit::DeletionRefusal::missing));
    EXPECT_EQ(app(alice, {"move", support + "/Tool", "0", support + "/Gone", "0"}),
              moved(trash + "/Tool") + left(missing));
    EXPECT_EQ(read(trash + "/Tool"), "tool");

    // Occupies the original place, so the first put-back has to fail with the helper's own
    // sentence; once the file is unlinked, the same call succeeds.
    write(support + "/Tool", "another");
    EXPECT_EQ(app(alice, {"putback", trash + "/Tool", support + "/Tool"}), said(PrivilegedTrash::placeTakenFailure));
    ::unlink((support + "/Tool").c_str());
    EXPECT_EQ(app(alice, {"putback", trash + "/Tool", support + "/Tool"}), "done\n");
    EXPECT_EQ(read(support + "/Tool"), "tool");
    EXPECT_TRUE(ledger().empty());

    using TrashKit::PrivilegedTrashClient;
    // Bob is no administrator and gets no sentence from the helper, so the client answers with its
    // own preset for the kind of call: one for moves, one for put-backs and a general one for the
    // rest.
    EXPECT_EQ(app(bob, {"move", support + "/Tool", "0"}), left(PrivilegedTrashClient::movePreset));
    EXPECT_EQ(app(bob, {"putback", trash + "/Tool", support + "/Tool"}), said(PrivilegedTrashClient::putBackPreset));
    EXPECT_EQ(app(bob, {"daemon", "/Library/LaunchDaemons/com.example.job.plist", "off"}),
              said(PrivilegedTrashClient::generalPreset));
    EXPECT_EQ(app(bob, {"restart", "1"}), said(PrivilegedTrashClient::generalPreset));
    EXPECT_EQ(app(bob, {"held", "0"}), "no report\n");
    EXPECT_EQ(read(support + "/Tool"), "tool");
  });
}

// A selection whose answer no one message could hold, answered item by item: 80,000 items
// (the client's own test sends 200,000 to a stand-in) in folders of 20, of which 1,000 are
// root-owned files where the helper moves from (a group of them rewrites the ledger whole:
// more would only take longer), and the rest paths outside those places, refused by the
// path rules before the disk is looked at, with one of the longer sentences (one call's
// answer to them all would be 11 MB).
TEST(MoveEndToEnd, TheApplicationsClientGetsAnAnswerForEveryItemOfALargeSelection) {
  inHelperSystem({KELVRA_HELPER_EXECUTABLE, KELVRA_APP_CLIENT}, [](HelperSystem& system) {
    // The selection goes in several calls; the folders whose items move are spread over
    // them all, so each call moves some.
    const int folders = 4'000, perFolder = 20, everyNth = 80, moving = folders / everyNth * perFolder;
    // The helper's budget clock stands still: however slow the machine, no call runs out of time.
    system.startHelper("60", -1, {"KELVRA_HELPER_CLOCK_STILL=1"});
    if (::testing::Test::HasFailure()) return;
    std::ofstream list("/selection");
    for (int folder = 0; folder < folders; ++folder) {
      // Folders 0, 80, 160 and so on up to 3,920 are the moving ones: 50 folders of 20 files make
      // 1,000 items, which leaves 79,000 to be refused.
      const bool moves = folder % everyNth == 0;
      const std::string path = (moves ? support : std::string("/private/var/db")) + "/Many/" + std::to_string(folder);
      // Only the moving folders and their files are created; the other paths exist just as lines
      // in the list.
      if (moves) makeFolder(path);
      for (int i = 0; i < perFolder; ++i) {
        // The number runs on across folders, so folder 80 starts at item-1600. No two items share
        // a name, and none has to be renamed in the Trash.
        const std::string item = path + "/item-" + std::to_string(folder * perFolder + i);
        if (moves) write(item, "");
        list << item << '\n';
      }
    }
    // Closing flushes the list, which must be complete before the client reads it.
    list.close();
    const Outcome outcome = HelperSystem::run(alice, "KelvraAppClient", {"movelist", "/selection"});
    // "moved <n>", then "left <n> <sentence>" for each sentence.
    std::map<std::string, int> answers;
    std::istringstream lines(outcome.output);
    for (std::string word, rest; lines >> word;) {
      int count = 0;
      lines >> count;
      std::getline(lines, rest);
      // After "left 5 <sentence>" the rest of the line starts with a space, which substr drops.
      // After "moved 5" the rest is empty and substr(1) would throw, so that case uses the word
      // itself as its key. Counts are added up because a sentence may come on more than one line.
      answers[word == "moved" ? word : rest.substr(1)] += count;
    }
    const std::map<std::string, int> expected = {{"moved", moving},
                                                 {PrivilegedTrash::outsidePlacesFailure, folders * perFolder - moving}};
    // Comparing whole maps also fails on an unexpected sentence, such as one about time running
    // out, and not only on wrong counts.
    EXPECT_EQ(answers, expected) << outcome.output;
    int inTrash = 0;
    for (const auto& entry : std::filesystem::directory_iterator(trash))
      inTrash += entry.path().filename().string().starts_with("item-");
    // Counts the files themselves, so the client's total is checked against what really arrived in
    // the Trash.
    EXPECT_EQ(inTrash, moving);
  }, 280);
}

}  // namespace
