/*
 * Checks the ledger that records where trashed items came from, kept as moves.plist in a folder
 * that only root may use. Adding reads the file, sets aside one it cannot use, drops stale entries
 * and those a new entry replaces, makes room under the limit of 5,000, and writes a new file over
 * the old. The tests often write that file directly and then read it back around the ledger, so
 * they see what is stored and not just what the ledger answers. The tests run as root, and a fixed
 * clock makes ages and file names exact.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <tuple>

#include "platform/FileIO.h"
#include "platform/Log.h"
#include "platform/PropertyList.h"
#include "testsupport/Scratch.h"
#include "testsupport/Watchdog.h"
#include "trash/PrivilegedTrashLedger.h"

namespace {
using TrashKit::PrivilegedTrash::Ledger;
namespace LedgerFormat = TrashKit::PrivilegedTrash::LedgerFormat;
namespace Plist = Platform::PropertyList;

// 2026-12-15T04:39:07Z
const Platform::Date fixedNow = Platform::Date::fromUnix(1797309547.0);

Ledger::Entry entryFor(const std::string& trashed, Platform::Date date = fixedNow, std::uint64_t inode = 7) {
  // The original path is built from the last component, so "/Users/a/.Trash/x" gives
  // "/Applications/x". The path must contain a slash only for the name to be cut; inode 7 stands
  // for no real item.
  return Ledger::Entry{trashed, "/Applications/" + trashed.substr(trashed.rfind('/') + 1), inode, 501, date};
}

std::vector<Ledger::Entry> onDisk(const Ledger& ledger) {
  // A missing file and one that does not decode both come back as an empty list, so tests that
  // care about the difference look at the folder as well.
  auto bytes = Platform::readWholeFile(ledger.file());
  if (!bytes) return {};
  return LedgerFormat::decode(*bytes).value_or(std::vector<Ledger::Entry>{});
}

std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
  // A directory is listed in no set order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PrivilegedTrashLedger, FirstUseCreatesFolderAndOneEntryFileInTheStoredForm) {
  Testing::ScratchFolder scratch;
  Ledger ledger(scratch / "db", 0, [] { return fixedNow; });
  // Even a lookup makes the folder, with the private mode checked below, but the file itself waits
  // for the first entry.
  EXPECT_EQ(ledger.entry("/Users/a/.Trash/x"), std::nullopt);
  struct stat st {};
  ASSERT_EQ(::lstat((scratch / "db").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_NE(::lstat(ledger.file().c_str(), &st), 0) << "reading creates no file";

  // Both numbers are chosen for their width. The inode is above the largest signed 64-bit value,
  // yet is stored as one and must come back unchanged; the user id is above the signed 32-bit
  // range and must be stored as a positive number.
  const auto entry = Ledger::Entry{"/Users/a/.Trash/Tool.app", "/Applications/Tool.app", 0xFFFF'FFFF'FFFF'FFF0ull,
                                   4000000000u, fixedNow};
  ASSERT_TRUE(ledger.add(entry));
  ASSERT_EQ(::lstat(ledger.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ledger.entry("/Users/a/.Trash/Tool.app"), entry);

  // The stored form: a binary property list, an array of dictionaries with exactly five keys.
  const std::string bytes = Platform::readWholeFile(ledger.file()).value();
  EXPECT_EQ(bytes.substr(0, 8), "bplist00");
  const auto root = Plist::decode(bytes);
  ASSERT_TRUE(root);
  const auto* array = root->as<Plist::Array>();
  ASSERT_TRUE(array);
  ASSERT_EQ(array->size(), 1u);
  const auto* dict = (*array)[0].as<Plist::Dictionary>();
  ASSERT_TRUE(dict);
  std::vector<std::string> keys;
  for (const auto& [key, value] : *dict) keys.push_back(key);
  // Comparing the whole list of keys makes an added key fail as surely as a missing one. Ledgers
  // already on disk depend on these names and on the types checked below.
  EXPECT_EQ(keys, (std::vector<std::string>{"date", "inode", "original", "trashed", "user"}));
  EXPECT_TRUE(dict->at("trashed").as<std::string>());
  EXPECT_TRUE(dict->at("original").as<std::string>());
  EXPECT_TRUE(dict->at("inode").as<std::int64_t>());
  EXPECT_EQ(*dict->at("user").as<std::int64_t>(), 4000000000);
  EXPECT_EQ(*dict->at("date").as<Platform::Date>(), fixedNow);
}

TEST(PrivilegedTrashLedger, UnusableFolderRefusesAndCreatesNothing) {
  struct Row {
    const char* what;
    std::function<std::string(const Testing::ScratchFolder&)> make;  // returns the ledger folder
  };
  const Row rows[] = {
      {"owned by another user",
       [](const Testing::ScratchFolder& s) {
         // The mode is right and only the owner is wrong; in the next row it is the other way
         // round. Each row has a single reason to be refused.
         const std::string f = s.folder("db");
         EXPECT_EQ(::chown(f.c_str(), 1234, 0), 0);
         ::chmod(f.c_str(), 0700);
         return f;
       }},
      {"mode 0777",
       [](const Testing::ScratchFolder& s) {
         const std::string f = s.folder("db");
         ::chmod(f.c_str(), 0777);
         return f;
       }},
      {"a symbolic link to a good folder",
       [](const Testing::ScratchFolder& s) {
         // The target is root's and has mode 0700, so it would be accepted if named directly. Only
         // the link in its place is refused.
         const std::string target = s.folder("real");
         ::chmod(target.c_str(), 0700);
         EXPECT_EQ(::symlink(target.c_str(), (s / "db").c_str()), 0);
         return s / "db";
       }},
      {"a plain file",
       [](const Testing::ScratchFolder& s) { return s.write("db", "x"); }},
  };
  for (const Row& row : rows) {
    Testing::ScratchFolder scratch;
    Ledger ledger(row.make(scratch), 0, [] { return fixedNow; });
    EXPECT_FALSE(ledger.add(entryFor("/Users/a/.Trash/x"))) << row.what;
    EXPECT_EQ(ledger.entry("/Users/a/.Trash/x"), std::nullopt) << row.what;
    // Removing gives no answer to check, so the two stat calls below show that it left no file
    // behind either. They look in the linked folder by its own name too.
    ledger.remove("/Users/a/.Trash/x");
    struct stat st {};
    EXPECT_NE(::stat((scratch / "db/moves.plist").c_str(), &st), 0) << row.what;
    EXPECT_NE(::stat((scratch / "real/moves.plist").c_str(), &st), 0) << row.what;
  }
}

TEST(PrivilegedTrashLedger, UndecodableFileIsSetAsideAndANewLedgerBegins) {
  // One bad entry makes the whole file undecodable; the good parts are not picked out. An empty
  // file is treated the same way and does not count as a ledger without entries.
  const std::pair<const char*, std::string> rows[] = {
      {"zero bytes", ""},
      {"not a property list", "hello, ledger"},
      {"an entry without a date",
       *Plist::encode(Plist::Value(Plist::Array{Plist::Dictionary{
           {"trashed", "/a"}, {"original", "/b"}, {"inode", 1}, {"user", 501}}}))},
      {"a user id of the wrong type",
       *Plist::encode(Plist::Value(Plist::Array{Plist::Dictionary{
           {"trashed", "/a"}, {"original", "/b"}, {"inode", 1}, {"user", "501"}, {"date", fixedNow}}}))},
      {"a dictionary at the top", *Plist::encode(Plist::Value(Plist::Dictionary{}))},
  };
  for (const auto& [what, contents] : rows) {
    Testing::ScratchFolder scratch;
    const std::string folder = scratch.folder("db");
    ::chmod(folder.c_str(), 0700);
    scratch.write("db/moves.plist", contents);
    Ledger ledger(folder, 0, [] { return fixedNow; });
    const auto entry = entryFor("/Users/a/.Trash/x");
    ASSERT_TRUE(ledger.add(entry)) << what;
    EXPECT_EQ(onDisk(ledger), std::vector<Ledger::Entry>{entry}) << what;
    // The time in the name has hyphens where the clock has colons. The set-aside name sorts first
    // because a hyphen comes before a full stop.
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"moves-unreadable-2026-12-15T04-39-07Z.plist", "moves.plist"}))
        << what;
    std::ifstream aside(folder + "/moves-unreadable-2026-12-15T04-39-07Z.plist", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), contents) << what << ": kept as it was";
  }
}

TEST(PrivilegedTrashLedger, AnythingButARegularFileOfLedgerSizeIsSetAsideUnread) {
  // A FIFO would hang every move with the move lock held; a huge sparse file would
  // exhaust memory; a folder or a link is no ledger either.
  Testing::Watchdog watchdog(30, "a ledger that is a FIFO");
  const std::pair<const char*, std::function<void(const std::string&)>> rows[] = {
      {"a FIFO", [](const std::string& file) { EXPECT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"a sparse file past what 5,000 entries make",
       [](const std::string& file) {
         const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0600);
         // One byte past the largest size accepted. The file is sparse, so the size is there
         // without the disk space being used.
         EXPECT_EQ(::ftruncate(fd, Ledger::largestFile + 1), 0);
         ::close(fd);
       }},
      {"a folder", [](const std::string& file) { EXPECT_EQ(::mkdir(file.c_str(), 0700), 0); }},
      {"a symbolic link to a ledger",
       [](const std::string& file) {
         const std::string target = file + "-elsewhere";
         // The target is a well-formed ledger with an entry of its own. That entry must not turn
         // up in the new ledger, which shows the link was not read through.
         std::ofstream(target, std::ios::binary) << *LedgerFormat::encode({entryFor("/t/x")});
         EXPECT_EQ(::symlink(target.c_str(), file.c_str()), 0);
       }},
  };
  for (const auto& [what, make] : rows) {
    Testing::ScratchFolder scratch;
    const std::string folder = scratch.folder("db");
    ::chmod(folder.c_str(), 0700);
    make(folder + "/moves.plist");
    Ledger ledger(folder, 0, [] { return fixedNow; });
    const auto entry = entryFor("/Users/a/.Trash/x");
    ASSERT_TRUE(ledger.add(entry)) << what;
    EXPECT_EQ(onDisk(ledger), std::vector<Ledger::Entry>{entry}) << what;
    struct stat aside;
    // lstat looks at the set-aside name itself, so a link counts as moved whatever it points to.
    EXPECT_EQ(::lstat((folder + "/moves-unreadable-2026-12-15T04-39-07Z.plist").c_str(), &aside), 0) << what;
  }
}

TEST(PrivilegedTrashLedger, SecondSetAsideInTheSameSecondIsNumbered) {
  Testing::ScratchFolder scratch;
  const std::string folder = scratch.folder("db");
  ::chmod(folder.c_str(), 0700);
  Ledger ledger(folder, 0, [] { return fixedNow; });
  // The capture has to be in place before the first set-aside, or its line would be missing from
  // the two counted below.
  Platform::Log::Capture log;
  scratch.write("db/moves.plist", "garbage one");
  // Looking up is enough to set a bad file aside; no add is needed. Since a lookup writes no
  // ledger, the folder ends with just the two set-aside files.
  EXPECT_EQ(ledger.entry("/x"), std::nullopt);
  scratch.write("db/moves.plist", "garbage two");
  EXPECT_EQ(ledger.entry("/x"), std::nullopt);
  EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"moves-unreadable-2026-12-15T04-39-07Z 2.plist",
                                                       "moves-unreadable-2026-12-15T04-39-07Z.plist"}));
  const auto lines = log.entries();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].level, Platform::Log::Level::error);
  EXPECT_EQ(lines[1].message, "Set aside a ledger it could not read as " + folder +
                                  "/moves-unreadable-2026-12-15T04-39-07Z 2.plist, and began a new one");
}

TEST(PrivilegedTrashLedger, AddReplacesRemoveRewritesAndEntryFindsExactPath) {
  Testing::ScratchFolder scratch;
  Ledger ledger(scratch / "db", 0, [] { return fixedNow; });
  const auto a = entryFor("/Users/a/.Trash/a");
  const auto b = entryFor("/Users/a/.Trash/b");
  auto a2 = entryFor("/Users/a/.Trash/a", fixedNow, 99);
  ASSERT_TRUE(ledger.add(a));
  ASSERT_TRUE(ledger.add(b));
  ASSERT_TRUE(ledger.add(a2));
  // A replaced entry does not keep its place: the old one goes and the new one is put at the end.
  // Order stands for age when room has to be made.
  EXPECT_EQ(onDisk(ledger), (std::vector<Ledger::Entry>{b, a2}));
  EXPECT_EQ(ledger.entry("/Users/a/.Trash/a"), a2);
  // Paths are compared byte for byte, so a trailing slash or a different case finds nothing, even
  // where a file system would take them for the same item.
  EXPECT_EQ(ledger.entry("/Users/a/.Trash/a/"), std::nullopt);
  EXPECT_EQ(ledger.entry("/users/a/.Trash/a"), std::nullopt);

  struct stat before {}, after {};
  ASSERT_EQ(::stat(ledger.file().c_str(), &before), 0);
  // Removing a path that is not recorded still writes the ledger out again. The old file exists
  // until the new one is renamed over it, so their inodes must differ.
  ledger.remove("/Users/a/.Trash/nothing");
  ASSERT_EQ(::stat(ledger.file().c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino) << "rewritten (a new file renamed over the old)";
  EXPECT_EQ(onDisk(ledger), (std::vector<Ledger::Entry>{b, a2}));

  ledger.remove("/Users/a/.Trash/b");
  EXPECT_EQ(onDisk(ledger), std::vector<Ledger::Entry>{a2});
  // The length is given because a plain literal would end at the NUL. The 19 bytes are the 17 up
  // to x, the NUL and the y.
  EXPECT_FALSE(ledger.add(entryFor(std::string("/Users/a/.Trash/x\0y", 19)))) << "a NUL byte is refused";
  EXPECT_FALSE(ledger.add(entryFor("/Users/a/.Trash/\xff"))) << "a path that is not UTF-8 cannot be stored";
  EXPECT_EQ(onDisk(ledger), std::vector<Ledger::Entry>{a2}) << "and the ledger is left as it was";
}

TEST(PrivilegedTrashLedger, PrunesOldEntriesWhoseItemIsGoneOrChanged) {
  Testing::ScratchFolder scratch;
  struct stat st {};
  const std::string present = scratch.write("trash/present");
  ASSERT_EQ(::lstat(present.c_str(), &st), 0);
  const std::uint64_t inode = st.st_ino;
  const std::string othersItem = scratch.write("trash/others");
  ASSERT_EQ(::chown(othersItem.c_str(), 1234, 1234), 0);
  ASSERT_EQ(::lstat(othersItem.c_str(), &st), 0);
  const std::uint64_t othersInode = st.st_ino;

  // An entry two minutes old is kept though its item is gone; at an hour old the item must still
  // be there. It must then have the recorded inode, and an item owned by 1234 does not count for
  // an entry of user 501, while root's does.
  const auto twoMinutesOldGone = entryFor(scratch / "trash/gone-recent", fixedNow - 120);
  const auto hourOldPresent = entryFor(present, fixedNow - 3600, inode);
  const auto hourOldGone = entryFor(scratch / "trash/gone", fixedNow - 3600);
  // The inode is that of a real item but nothing lies at this path, so a matching inode alone does
  // not save an entry.
  const auto hourOldReplaced = entryFor(present + "-x", fixedNow - 3600, inode);
  const auto hourOldOthers = entryFor(othersItem, fixedNow - 3600, othersInode);
  const auto hourOldOtherInode = entryFor(present, fixedNow - 3600, inode + 1);

  Ledger ledger(scratch / "db", 0, [] { return fixedNow; });
  // The first add creates the folder and the file. The file is then overwritten directly, because
  // adding the old entries one by one would prune them along the way.
  ASSERT_TRUE(ledger.add(entryFor("/seed")));
  ASSERT_EQ(Platform::writeFileAtomically(ledger.file(),
                                          *LedgerFormat::encode({twoMinutesOldGone, hourOldPresent, hourOldGone,
                                                                hourOldReplaced, hourOldOthers}), 0600),
            0);
  const auto fresh = entryFor("/Users/a/.Trash/new");
  ASSERT_TRUE(ledger.add(fresh));
  EXPECT_EQ(onDisk(ledger), (std::vector<Ledger::Entry>{twoMinutesOldGone, hourOldPresent, fresh}));

  // This entry gets a file of its own because it shares its path with hourOldPresent, and the
  // ledger keeps one entry per path.
  ASSERT_EQ(Platform::writeFileAtomically(ledger.file(), *LedgerFormat::encode({hourOldOtherInode}), 0600), 0);
  ASSERT_TRUE(ledger.add(fresh));
  EXPECT_EQ(onDisk(ledger), std::vector<Ledger::Entry>{fresh}) << "same path, another inode: dropped";
}

TEST(PrivilegedTrashLedger, NeverHoldsMoreThanFiveThousand) {
  // 5,003 is more than the ledger itself would write, so it shows that a file already over the
  // limit is cut back, not just kept from growing.
  for (const std::size_t already : {std::size_t{5000}, std::size_t{5003}}) {
    Testing::ScratchFolder scratch;
    Ledger ledger(scratch / "db", 0, [] { return fixedNow; });
    ASSERT_TRUE(ledger.add(entryFor("/seed")));
    std::vector<Ledger::Entry> many;
    for (std::size_t i = 0; i < already; ++i) many.push_back(entryFor("/Users/a/.Trash/f" + std::to_string(i)));
    ASSERT_EQ(Platform::writeFileAtomically(ledger.file(), *LedgerFormat::encode(many), 0600), 0);
    const auto last = entryFor("/Users/a/.Trash/last");
    ASSERT_TRUE(ledger.add(last));
    const auto stored = onDisk(ledger);
    ASSERT_EQ(stored.size(), 5000u) << already;
    EXPECT_EQ(stored.back(), last);
    // With 5,000 entries the new one makes 5,001, one goes, and many[1] is first. With 5,003 it
    // makes 5,004, four go, and many[4] is first.
    EXPECT_EQ(stored.front(), many[already - 4999]) << "the oldest are dropped";
  }
}

TEST(PrivilegedTrashLedger, ACallersOwnOldestEntriesMakeRoomBeforeAnothersGo) {
  Testing::ScratchFolder scratch;
  Ledger ledger(scratch / "db", 0, [] { return fixedNow; });
  ASSERT_TRUE(ledger.add(entryFor("/seed")));
  const auto of = [](std::uint32_t user, const std::string& name) {
    auto entry = entryFor("/Users/u" + std::to_string(user) + "/.Trash/" + name);
    entry.user = user;
    return entry;
  };
  // Bob's older entries and Alice's, interleaved, fill the ledger.
  std::vector<Ledger::Entry> full;
  for (int i = 0; i < 5000; ++i)
    full.push_back(i % 10 == 0 ? of(501, "a" + std::to_string(i)) : of(502, "b" + std::to_string(i)));
  ASSERT_EQ(Platform::writeFileAtomically(ledger.file(), *LedgerFormat::encode(full), 0600), 0);
  const auto countOf = [](const std::vector<Ledger::Entry>& entries, std::uint32_t user) {
    return std::count_if(entries.begin(), entries.end(), [&](const Ledger::Entry& e) { return e.user == user; });
  };

  // Alice's batches take the room of her own oldest entries only.
  std::vector<Ledger::Entry> batch;
  // 5,000 and 300 make 300 too many, all taken from Alice's 500 old entries. She keeps 200 of
  // those and the 300 new ones, and the 4,700 older entries end at index 4699.
  for (int i = 0; i < 300; ++i) batch.push_back(of(501, "new" + std::to_string(i)));
  ASSERT_TRUE(ledger.add(batch));
  auto stored = onDisk(ledger);
  ASSERT_EQ(stored.size(), 5000u);
  EXPECT_EQ(countOf(stored, 502), 4500) << "none of Bob's went";
  EXPECT_EQ(countOf(stored, 501), 500);
  EXPECT_EQ(stored.front(), full[1]) << "her oldest went first";
  EXPECT_EQ(stored[4699], full[4999]) << "the older entries keep their order";
  EXPECT_TRUE(std::equal(batch.begin(), batch.end(), stored.end() - 300));

  // Once hers are all gone, Bob's oldest make the rest of the room.
  batch.clear();
  // Now 600 must go. Alice's 500 recorded entries, the last batch among them, go first, and Bob's
  // oldest hundred make up the rest.
  for (int i = 0; i < 600; ++i) batch.push_back(of(501, "more" + std::to_string(i)));
  ASSERT_TRUE(ledger.add(batch));
  stored = onDisk(ledger);
  ASSERT_EQ(stored.size(), 5000u);
  EXPECT_EQ(countOf(stored, 501), 600);
  EXPECT_EQ(countOf(stored, 502), 4400);
  // Each ten holds nine of Bob's, so indexes 0 to 109 give 99 and full[111] is the hundredth. The
  // first of his to stay is full[112].
  EXPECT_EQ(stored.front(), full[112]) << "Bob's hundred oldest went, the rest kept in order";
}

TEST(PrivilegedTrashLedger, AddsAndRemovesSeveralAsIfOneByOne) {
  Testing::ScratchFolder scratch;
  Ledger ledger(scratch / "db", 0, [] { return fixedNow; });
  const auto a = entryFor("/Users/a/.Trash/a"), b = entryFor("/Users/a/.Trash/b");
  const auto a2 = entryFor("/Users/a/.Trash/a", fixedNow, 99);
  // The batch names one path twice. Entries are taken in order, so a2 replaces a and lands after
  // b, just as three separate adds would leave it.
  ASSERT_TRUE(ledger.add(std::vector<Ledger::Entry>{a, b, a2}));
  EXPECT_EQ(onDisk(ledger), (std::vector<Ledger::Entry>{b, a2})) << "the later entry for a path wins";
  // A path that is not in the ledger does not stop the others in the same call from being removed.
  ledger.remove(std::vector<std::string>{"/Users/a/.Trash/a", "/Users/a/.Trash/nothing"});
  EXPECT_EQ(onDisk(ledger), std::vector<Ledger::Entry>{b});

  // The first entry could be stored by itself. It is left out because a batch is written whole or
  // not at all, so a false answer means the ledger is unchanged.
  EXPECT_FALSE(ledger.add(std::vector<Ledger::Entry>{entryFor("/Users/a/.Trash/c"), entryFor("/Users/a/.Trash/\xff")}));
  EXPECT_EQ(onDisk(ledger), std::vector<Ledger::Entry>{b}) << "one entry that cannot be stored records none";

  std::vector<Ledger::Entry> many;
  // All of these belong to the same user as the three added later, so it is simply the oldest that
  // go: 5,003 less three leaves many[3] in front.
  for (int i = 0; i < 5000; ++i) many.push_back(entryFor("/Users/a/.Trash/f" + std::to_string(i)));
  ASSERT_EQ(Platform::writeFileAtomically(ledger.file(), *LedgerFormat::encode(many), 0600), 0);
  const std::vector<Ledger::Entry> three = {entryFor("/Users/a/.Trash/x"), entryFor("/Users/a/.Trash/y"),
                                            entryFor("/Users/a/.Trash/z")};
  ASSERT_TRUE(ledger.add(three));
  const auto stored = onDisk(ledger);
  ASSERT_EQ(stored.size(), 5000u);
  EXPECT_EQ(stored.front(), many[3]) << "the three oldest make room";
  EXPECT_TRUE(std::equal(three.begin(), three.end(), stored.end() - 3));
}

TEST(PrivilegedTrashLedger, SeesWhatOthersWroteSinceItsLastLook) {
  const auto other = entryFor("/Users/a/.Trash/other"), another = entryFor("/Users/a/.Trash/another");
  const std::tuple<const char*, std::function<void(const std::string&)>, std::vector<Ledger::Entry>> rows[] = {
      {"replaced by another writer",
       [&](const std::string& file) {
         EXPECT_EQ(Platform::writeFileAtomically(file, *LedgerFormat::encode({other}), 0600), 0);
       },
       {other}},
      {"rewritten in place",
       [&](const std::string& file) {
         // Truncating keeps the same file and inode, unlike the row above, so a new inode cannot
         // be the only sign of a change that the ledger looks for.
         std::ofstream(file, std::ios::binary | std::ios::trunc) << *LedgerFormat::encode({other, another});
       },
       {other, another}},
      {"removed", [](const std::string& file) { EXPECT_EQ(::unlink(file.c_str()), 0); }, {}},
  };
  for (const auto& [what, change, expected] : rows) {
    Testing::ScratchFolder scratch;
    Ledger ledger(scratch / "db", 0, [] { return fixedNow; });
    const auto mine = entryFor("/Users/a/.Trash/mine");
    ASSERT_TRUE(ledger.add(mine));
    // The ledger reads its file before the change, so anything it remembers from that reading is
    // out of date. Answering from memory would return this entry again.
    ASSERT_EQ(ledger.entries(), std::vector<Ledger::Entry>{mine});
    change(ledger.file());
    EXPECT_EQ(ledger.entries(), expected) << what;
    const auto next = entryFor("/Users/a/.Trash/next");
    // Adding must build on what the other writer left. Working from the earlier reading would
    // bring back the old entry and lose theirs; after a removal the new entry stands alone.
    ASSERT_TRUE(ledger.add(next));
    auto withNext = expected;
    withNext.push_back(next);
    EXPECT_EQ(onDisk(ledger), withNext) << what;
  }
}

}  // namespace
