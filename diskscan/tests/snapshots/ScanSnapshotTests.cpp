/*
 * Checks how a ScanSnapshot is made from a folder tree, from plain values and from JSON, and that
 * writing and reading it back gives an equal snapshot. The three ways in differ in strictness: a
 * tree or plain values have the minimum and the order of unread folders put in shape, while a
 * decoded document keeps what it says. Refusals are checked by exception type and, for decoding,
 * by kind and key. The last test runs the walkers of the tree against a thread that keeps
 * replacing parts of it.
 */
#include "diskscan/ScanSnapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "TreeBuilding.h"
#include "diskscan/HiddenItems.h"
#include "diskscan/ScanReport.h"
#include "testsupport/Watchdog.h"

namespace {
using namespace DiskScanKit;
using TreeBuilding::add;
using Entries = ScanSnapshot::Entries;
using Strings = std::vector<std::string>;

// A quarter of a second has an exact binary form, so the date can be compared with plain equality.
const Platform::Date when(757'382'400.25);

// /r (185) holding a (80: a/b 20, a/c unread 55), d (1, unread, below the minimum),
// f (file 100), s (4 below the minimum: s/u unread 2).
FileNode::Ptr sampleTree() {
  // The totals add up as a = 20 + 55 + 5 = 80 and root = 80 + 1 + 100 + 4 = 185, so unread folders
  // still contribute the bytes known for them.
  auto root = TreeBuilding::folder("/r");
  auto a = add(root, "a", true);
  add(a, "b", true, 20);
  auto c = add(a, "c", true, 5);
  c->setContentsUnknown(true);
  add(add(c, "inside", true), "deeper", true, 50);  // below an unread folder: never recorded
  add(a, "own", false, 5);
  add(root, "d", true, 1)->setContentsUnknown(true);
  add(root, "f", false, 100);
  auto s = add(root, "s", true, 2);
  add(s, "u", true, 2)->setContentsUnknown(true);
  return root;
}

TEST(ScanSnapshot, FromATree) {
  const auto root = sampleTree();
  struct Row {
    const char* what;
    std::int64_t minimum;
    std::int64_t keptMinimum;
    Entries entries;
  };
  // The minimum is inclusive, so /r/a/b with exactly 20 bytes survives a minimum of 20. Files and
  // unread folders are not entries at any minimum, which is why f, c and d are missing even from
  // the first row.
  const Row rows[] = {
      {"every folder when the minimum is 0", 0, 0, {{"/r", 185}, {"/r/a", 80}, {"/r/a/b", 20}, {"/r/s", 4}}},
      {"a negative minimum counts as 0", -5, 0, {{"/r", 185}, {"/r/a", 80}, {"/r/a/b", 20}, {"/r/s", 4}}},
      {"folders below the minimum are passed through", 20, 20, {{"/r", 185}, {"/r/a", 80}, {"/r/a/b", 20}}},
      {"a root below the minimum records nothing", 1'000, 1'000, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const ScanSnapshot snapshot(*root, when, row.minimum);
    EXPECT_EQ(snapshot.formatVersion(), 1);
    EXPECT_EQ(snapshot.rootPath(), "/r");
    // The total stays 185 even in the row where the root itself is too small to be an entry.
    EXPECT_EQ(snapshot.totalBytes(), 185);
    EXPECT_EQ(snapshot.date(), when);
    EXPECT_EQ(snapshot.minimumBytes(), row.keptMinimum);
    EXPECT_EQ(snapshot.entries(), row.entries);
    // Unread folders are listed whatever their size and whatever lies above them.
    EXPECT_EQ(snapshot.unreadFolders(), (Strings{"/r/a/c", "/r/d", "/r/s/u"}));
  }
}

TEST(ScanSnapshot, RootsOfTheirOwnKind) {
  {
    SCOPED_TRACE("a file root");
    // A file can be scanned as a root too. It has a path and a total but yields no entries,
    // because entries are for folders.
    auto file = std::make_shared<FileNode>("/r/f.bin", false);
    file->setTotalBytes(42);
    const ScanSnapshot snapshot(*file, when, 0);
    EXPECT_EQ(snapshot.rootPath(), "/r/f.bin");
    EXPECT_EQ(snapshot.totalBytes(), 42);
    EXPECT_TRUE(snapshot.entries().empty());
    EXPECT_TRUE(snapshot.unreadFolders().empty());
  }
  {
    SCOPED_TRACE("the root of the disk, itself not read in full");
    // The root of the disk has an empty name and must still be recorded as "/", without its
    // children becoming "//Users". Although marked unread, the root stays an entry and is not
    // listed among the unread folders.
    auto root = TreeBuilding::folder("");
    root->setContentsUnknown(true);
    add(add(root, "Users", true), "ada", true, 7);
    add(root, "Volumes", true)->setContentsUnknown(true);
    const ScanSnapshot snapshot(*root, when, 0);
    EXPECT_EQ(snapshot.rootPath(), "/");
    EXPECT_EQ(snapshot.entries(), (Entries{{"/", 7}, {"/Users", 7}, {"/Users/ada", 7}}));
    EXPECT_EQ(snapshot.unreadFolders(), (Strings{"/Volumes"}));
  }
}

TEST(ScanSnapshot, NamesThatAreNotUTF8AreLeftOutNotStoredChanged) {
  auto root = TreeBuilding::folder("/r");
  // A lone E9 byte is not valid UTF-8. The folder and everything below it are left out, including
  // the unread folder "lost", but their bytes stay in the root: 10 + 10 + 1 + 3 = 24.
  auto bad = add(root, "caf\xE9", true, 10);
  add(bad, "inside", true, 10);
  add(bad, "lost", true, 1)->setContentsUnknown(true);
  add(root, "ok", true, 3)->setContentsUnknown(true);
  const ScanSnapshot snapshot(*root, when, 0);
  EXPECT_EQ(snapshot.entries(), (Entries{{"/r", 24}}));
  EXPECT_EQ(snapshot.unreadFolders(), (Strings{"/r/ok"}));
  EXPECT_EQ(ScanSnapshot::fromJSON(snapshot.json()), snapshot);
}

TEST(ScanSnapshot, MemberwiseValuesFollowTheSameRules) {
  // A minimum below 0 becomes 0, and entries under it are dropped, so the size of -1 goes. Unread
  // folders are sorted, but a path given twice stays twice.
  const ScanSnapshot snapshot({.rootPath = "/r",
                               .date = when,
                               .totalBytes = 9,
                               .minimumBytes = -3,
                               .entries = {{"/r", 9}, {"/r/minus", -1}},
                               .unreadFolders = {"/r/z", "/r/a", "/r/z"}});
  EXPECT_EQ(snapshot.formatVersion(), 1);
  EXPECT_EQ(snapshot.minimumBytes(), 0);
  EXPECT_EQ(snapshot.entries(), (Entries{{"/r", 9}}));
  EXPECT_EQ(snapshot.unreadFolders(), (Strings{"/r/a", "/r/z", "/r/z"}));
  // The minimum applies to each entry by itself: the root with 9 goes while its child with exactly
  // 10 stays.
  const ScanSnapshot high(
      {.rootPath = "/r", .date = when, .totalBytes = 9, .minimumBytes = 10, .entries = {{"/r", 9}, {"/r/x", 10}}});
  EXPECT_EQ(high.entries(), (Entries{{"/r/x", 10}}));
}

TEST(ScanSnapshot, StoredFormIsCompactSortedAndReadsBackEqual) {
  const ScanSnapshot snapshot({.rootPath = "/r",
                               .date = Platform::Date(0.1),
                               .totalBytes = 12,
                               .entries = {{"/r", 12}, {"/r/\"q\"\\\n", 3}, {"/r/caf\xC3\xA9", 4}}});
  // The exact text pins down sorted keys, no spaces, slashes left unescaped and the bytes of é
  // kept as they are. The date must come out as 0.1, not as a longer expansion of the same double.
  EXPECT_EQ(snapshot.json(),
            "{\"date\":0.1,\"entries\":{\"/r\":12,\"/r/\\\"q\\\"\\\\\\n\":3,\"/r/caf\xC3\xA9\":4},\"formatVersion\":1,"
            "\"minimumBytes\":0,\"rootPath\":\"/r\",\"totalBytes\":12,\"unreadFolders\":[]}");
  // These values lose digits when printed with too little precision: -1/3 has no finite decimal
  // form, and 1e15 + 0.5 has its fraction after sixteen digits. Comparing the snapshots shows
  // whether the same double came back.
  const std::vector<double> dates = {757'382'400.123456789, -1.0 / 3.0, 0, 1e15 + 0.5};
  for (const double date : dates) {
    const ScanSnapshot made(*sampleTree(), Platform::Date(date), 0);
    EXPECT_EQ(ScanSnapshot::fromJSON(made.json()), made) << date;
  }
}

TEST(ScanSnapshot, WhatCannotBeStoredIsRefusedNotWrittenAsNull) {
  // JSON has no way to write NaN or infinity. Building such a snapshot is allowed; the refusal
  // comes when it is turned into text.
  for (const double date : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    const ScanSnapshot snapshot({.rootPath = "/r", .date = Platform::Date(date)});
    EXPECT_THROW(snapshot.json(), ScanSnapshot::EncodingError);
  }
  // FF never occurs in UTF-8. Unlike names found in a tree, which are left out, a path given
  // directly is kept and makes json() throw.
  const ScanSnapshot badPath({.rootPath = "/r", .date = when, .entries = {{"/r/\xFF", 1}}});
  EXPECT_THROW(badPath.json(), ScanSnapshot::EncodingError);
}

TEST(ScanSnapshot, DecodingKeepsWhatTheDocumentHolds) {
  // None of the tidying done for new snapshots happens here: the minimum stays -7, the unread
  // folders stay unsorted and the older format version is kept. The unknown key "extra" is
  // ignored.
  const ScanSnapshot old = ScanSnapshot::fromJSON(
      R"({"formatVersion":0,"rootPath":"/r","date":5,"totalBytes":3,"minimumBytes":-7,)"
      R"("entries":{"/r/small":1},"unreadFolders":["/r/z","/r/a"],"extra":true})");
  EXPECT_EQ(old.formatVersion(), 0);
  EXPECT_EQ(old.minimumBytes(), -7);
  EXPECT_EQ(old.entries(), (Entries{{"/r/small", 1}}));
  EXPECT_EQ(old.unreadFolders(), (Strings{"/r/z", "/r/a"}));
  // The list may be absent or null; both mean that no folder was unread.
  for (const char* unread : {"", R"(,"unreadFolders":null)"}) {
    const std::string document =
        std::string(R"({"formatVersion":1,"rootPath":"/r","date":5,"totalBytes":3,"minimumBytes":0,"entries":{})") +
        unread + "}";
    EXPECT_TRUE(ScanSnapshot::fromJSON(document).unreadFolders().empty()) << document;
  }
}

TEST(ScanSnapshot, DecodingFailures) {
  using Kind = ScanSnapshot::DecodingError::Kind;
  struct Row {
    const char* document;
    Kind kind;
    const char* key;
  };
  const Row rows[] = {
      // Refused before the missing keys after it are looked at.
      {R"({"formatVersion":2})", Kind::dataCorrupted, "formatVersion"},
      {R"({"rootPath":"/r","date":5,"totalBytes":3,"minimumBytes":0,"entries":{}})", Kind::keyNotFound, "formatVersion"},
      {R"({"formatVersion":1,"rootPath":"/r","date":5,"totalBytes":3,"entries":{}})", Kind::keyNotFound, "minimumBytes"},
      {R"({"formatVersion":1,"rootPath":7,"date":5,"totalBytes":3,"minimumBytes":0,"entries":{}})", Kind::typeMismatch, "rootPath"},
      {R"({"formatVersion":1,"rootPath":"/r","date":"x","totalBytes":3,"minimumBytes":0,"entries":{}})", Kind::typeMismatch, "date"},
      {R"({"formatVersion":1,"rootPath":"/r","date":5,"totalBytes":1.5,"minimumBytes":0,"entries":{}})", Kind::typeMismatch, "totalBytes"},
      {R"({"formatVersion":1,"rootPath":"/r","date":5,"totalBytes":18446744073709551615,"minimumBytes":0,"entries":{}})", Kind::dataCorrupted, "totalBytes"},
      {R"({"formatVersion":1,"rootPath":"/r","date":5,"totalBytes":3,"minimumBytes":0,"entries":[]})", Kind::typeMismatch, "entries"},
      {R"({"formatVersion":1,"rootPath":"/r","date":5,"totalBytes":3,"minimumBytes":0,"entries":{},"unreadFolders":[1]})", Kind::typeMismatch, "unreadFolders"},
      {R"({"formatVersion":1,"rootPath":"/r\u0000x","date":5,"totalBytes":3,"minimumBytes":0,"entries":{}})", Kind::dataCorrupted, "rootPath"},
      {R"({"formatVersion":1,"rootPath":"/r","date":5,"totalBytes":3,"minimumBytes":0,"entries":{"/r\u0000":1}})", Kind::dataCorrupted, "entries"},
      {R"({"formatVersion":1,)", Kind::notJSON, ""},
      {"[1]", Kind::typeMismatch, ""},
  };
  for (const Row& row : rows) {
    try {
      ScanSnapshot::fromJSON(row.document);
      // Reached when nothing was thrown. It records the failure and lets the remaining rows run.
      ADD_FAILURE() << "decoded " << row.document;
    } catch (const ScanSnapshot::DecodingError& error) {
      EXPECT_EQ(error.kind, row.kind) << row.document;
      EXPECT_EQ(error.key, row.key) << row.document;
    }
  }
  // The first row above already requires this document to be refused; here it is the wording that
  // matters.
  try {
    ScanSnapshot::fromJSON(R"({"formatVersion":2})");
  } catch (const ScanSnapshot::DecodingError& error) {
    EXPECT_STREQ(error.what(), "Snapshot format 2 is newer than this build understands.");
  }
}

// The snapshot, the hidden items and the report's inventory each give waiting edits a
// turn every 4,096 nodes. An edit that takes a subtree out and drops it at such a turn
// must not leave the walker with freed nodes (the sanitizer builds would catch it).
TEST(ScanSnapshot, WalkersTakeTurnsWithEditsThatFreeNodes) {
  Testing::Watchdog watchdog(240, "walkers and edits");
  auto root = TreeBuilding::folder("/r");
  // Six folders of 1,000 hidden folders with one file each make 12,007 nodes with the root, so a
  // full walk passes the 4,096 mark twice and leaves edits real chances to cut in. The leading
  // dots make the names hidden items.
  for (int f = 0; f < 6; ++f) {
    auto folder = add(root, "f" + std::to_string(f), true);
    for (int i = 0; i < 1000; ++i) add(add(folder, "." + std::to_string(i), true), "x", false, 1);
  }
  std::atomic<bool> done{false};
  std::thread editor([&] {
    for (int round = 0; round < 60; ++round) {
      // The child is picked during a walk, which keeps edits out while the list is read. The
      // shared pointer keeps the node alive after that.
      const FileNode::Ptr victim = TreeAccess::shared().walk([&] { return root->children()[round % 6]; });
      auto taken = victim->detachFromTree();  // dropped at the end of this round
      ASSERT_TRUE(taken);
      // The replacement is built while no walker can reach it, so it needs no turn of its own. One
      // edit then attaches it and adds its 1,000 bytes to the folders above, so a walker never
      // sees one without the other.
      auto fresh = std::make_shared<FileNode>(victim->name(), true);
      for (int i = 0; i < 1000; ++i) add(add(fresh, "." + std::to_string(i), true), "x", false, 1);
      TreeAccess::shared().edit([&] {
        root->addChild(fresh);
        root->addBytesUpTheChain(fresh->totalBytes());
      });
    }
    done = true;
  });
  std::vector<std::thread> walkers;
  for (int w = 0; w < 2; ++w) {
    // w is copied because the loop variable changes while the threads start. Walker 0 takes
    // snapshots; walker 1 searches hidden items and makes inventories.
    walkers.emplace_back([&, w] {
      int rounds = 0;
      // The second condition guarantees one full walk even if the editor finishes before this
      // thread gets going.
      while (!done || rounds == 0) {
        ++rounds;
        if (w == 0) {
          const ScanSnapshot snapshot(*root, when, 0);
          EXPECT_EQ(snapshot.rootPath(), "/r");
        } else {
          EXPECT_LE(HiddenItems::results(*root, 3).matches.size(), 3u);
          EXPECT_GT(ScanReport::inventory(*root, 3).folderCount, 0);
        }
      }
    });
  }
  // The editor goes first because its end sets the flag that lets the walkers stop.
  editor.join();
  for (std::thread& walker : walkers) walker.join();
  // Each round takes out 1,000 bytes and puts 1,000 back, so the total must be what it was at the
  // start. No other thread is left, so it can be read directly.
  EXPECT_EQ(root->totalBytes(), 6 * 1000);
}

}  // namespace
