// What a tree knows of its folders' listings, so that a live update that meets a file
// with several names reads on disk only the folders it must: those where it finds a name
// of the file (to confirm it still stands), those that changed since, and the one taking
// the update in. The scan fills it, and measurements taken into the tree bring theirs.
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ScanTestSupport.h"
#include "diskscan/DiskScanner.h"
#include "diskscan/FileNode.h"
#include "diskscan/FolderListing.h"
#include "diskscan/HardLinkLedger.h"
#include "live/LinkedNamesReading.h"
#include "testsupport/Scratch.h"
#include "testsupport/Watchdog.h"
#include "tree/ListedIDs.h"

namespace {

using namespace DiskScanKit;
using Ptr = FileNode::Ptr;
namespace fs = std::filesystem;

constexpr int folderCount = 20;

// The folders the search reads on disk while it is alive, by path below the tree.
class ReadsWatched {
 public:
  explicit ReadsWatched(std::string top) : top_(std::move(top)) {
    LinkedNames::watchReads([this](const std::string& path) {
      const std::lock_guard hold(lock_);
      read_.insert(path.size() > top_.size() ? path.substr(top_.size() + 1) : ".");
    });
  }
  ~ReadsWatched() { LinkedNames::watchReads({}); }
  ReadsWatched(const ReadsWatched&) = delete;
  ReadsWatched& operator=(const ReadsWatched&) = delete;

  std::set<std::string> taken() {
    const std::lock_guard hold(lock_);
    return std::exchange(read_, {});
  }

 private:
  const std::string top_;
  std::mutex lock_;
  std::set<std::string> read_;
};

// A scanned tree of `folderCount` folders f0.. of three files each, and a folder beside
// it for names outside.
class KnownListings : public ::testing::TestWithParam<std::int64_t> {
 public:
  void SetUp() override { build(); }

  // Makes and scans the tree anew, with `before` done before the scan.
  void build(const std::function<void()>& before = {}) {
    tree = {};
    scratch = std::make_unique<Testing::ScratchFolder>();
    top = *scratch / "tree";
    for (int i = 0; i < folderCount; ++i) {
      for (const char* file : {"a", "b", "c"}) {
        ScanTests::writeBytes(scratch->write("tree/f" + std::to_string(i) + "/" + file), 3000 + 9000 * (i % 2));
      }
    }
    fs::create_directories(*scratch / "outside");
    if (before) before();
    tree = DiskScanner().scan(top, options);
    tree.links->anchor(tree.root, "");
  }

  Ptr folder(const std::string& name) { return tree.root->node(top + "/" + name); }

  // Refreshes the folder as an application does: a fresh listing, each new subfolder
  // measured, then the small-file recounts the refresh asks for.
  void refresh(const std::string& name) {
    const Ptr node = folder(name);
    ASSERT_TRUE(node) << name;
    const std::string path = top + "/" + name;
    const std::optional<FolderListing> listing = FolderListing::read(path, options);
    ASSERT_TRUE(listing) << path;
    std::map<std::string, FileNode::Measured> arrived;
    for (const std::string& sub : listing->folders()) {
      if (ScanTests::child(node, sub)) continue;
      std::optional<FileNode::Measured> measured = FileNode::measure(path + "/" + sub, DiskScanner(), options);
      ASSERT_TRUE(measured) << sub;
      arrived.emplace(sub, std::move(*measured));
    }
    const FileNode::Refreshed refreshed = node->refresh(*listing, arrived, *tree.links);
    for (const Ptr& other : refreshed.countAgain) {
      const auto small = FileNode::listSmallFiles(other->path(), options.fileNodeThreshold, 30);
      ASSERT_TRUE(small);
      FileNode::recount(other, *small, *tree.links);
    }
  }

  // A new file in `name` whose other name lies outside the tree.
  void linkedFromOutside(const std::string& name, const std::string& file) {
    const std::string outside = *scratch / ("outside/" + name + "-" + file);
    ScanTests::writeBytes(outside, 5000);
    ASSERT_EQ(::link(outside.c_str(), (top + "/" + name + "/" + file).c_str()), 0);
  }

  void expectAFreshScan() {
    const ScanResult fresh = DiskScanner().scan(top, options);
    EXPECT_EQ(tree.root->totalBytes(), fresh.root->totalBytes());
  }

  std::unique_ptr<Testing::ScratchFolder> scratch;
  std::string top;
  ScanOptions options = ScanTests::liveOptions(3, GetParam());
  ScanResult tree;
};

// The first search after the scan reads the folder it updates and the folders where it
// finds a name of the file, and no other.
TEST_P(KnownListings, TheFirstSearchReadsOnlyWhatItMustConfirm) {
  Testing::Watchdog watchdog(60, "first search");
  struct Case {
    const char* what;
    std::function<void(KnownListings&)> change;
    std::set<std::string> mayRead;
    std::set<std::string> mustRead;
  };
  const std::vector<Case> cases{
      {"other name outside the tree", [](KnownListings& t) { t.linkedFromOutside("f3", "new"); }, {"f3"}, {}},
      {"other name counted in the tree",
       [](KnownListings& t) { ASSERT_EQ(::link((t.top + "/f7/a").c_str(), (t.top + "/f3/new").c_str()), 0); },
       {"f3", "f7"},
       {"f7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    build();
    ReadsWatched reads(top);
    c.change(*this);
    refresh("f3");
    const std::set<std::string> read = reads.taken();
    for (const std::string& path : read) EXPECT_TRUE(c.mayRead.contains(path)) << path << " was read";
    for (const std::string& path : c.mustRead) EXPECT_TRUE(read.contains(path)) << path << " was not read";
    expectAFreshScan();
  }
}

// Folders that an update took into the tree are known as the scan's are: a later search
// does not read them.
TEST_P(KnownListings, FoldersTakenInAreKnown) {
  Testing::Watchdog watchdog(60, "folders taken in");
  for (int i = 0; i < 3; ++i) ScanTests::writeBytes(scratch->write("tree/f1/new/inner" + std::to_string(i) + "/x"), 3000);
  ScanTests::writeBytes(scratch->write("tree/f2/sub/deeper/y"), 12000);
  {
    ReadsWatched quiet(top);
    refresh("f1");  // attached as new subfolders
    std::optional<FileNode::Measured> measured = FileNode::measure(top + "/f2", DiskScanner(), options);
    ASSERT_TRUE(measured);
    folder("f2")->takeIn(*measured, *tree.links);  // moved in by a splice
  }

  ReadsWatched reads(top);
  linkedFromOutside("f5", "new");
  refresh("f5");
  const std::set<std::string> read = reads.taken();
  for (const std::string& path : read) {
    EXPECT_TRUE(path == "f5" || path == "f1" || path == "f2") << path << " was read";
  }
  expectAFreshScan();
}

// A folder whose contents an update changed is read again: what the scan listed of it
// no longer holds.
TEST_P(KnownListings, AFolderChangedSinceIsReadAgain) {
  Testing::Watchdog watchdog(60, "changed folder");
  // Two names of one file in f7 at the scan: the ledger tracks it.
  build([this] { ASSERT_EQ(::link((top + "/f7/a").c_str(), (top + "/f7/a2").c_str()), 0); });
  ReadsWatched reads(top);
  // A third name arrives in f4, whose update needs no search: the ledger knows the file.
  ASSERT_EQ(::link((top + "/f7/a").c_str(), (top + "/f4/third").c_str()), 0);
  refresh("f4");
  reads.taken();
  // Both names in f7 leave: the count passes to f4's, which only a read of f4 shows.
  ASSERT_EQ(::unlink((top + "/f7/a").c_str()), 0);
  ASSERT_EQ(::unlink((top + "/f7/a2").c_str()), 0);
  refresh("f7");
  const std::set<std::string> read = reads.taken();
  EXPECT_TRUE(read.contains("f4"));
  for (const std::string& path : read) EXPECT_TRUE(path == "f4" || path == "f7") << path << " was read";
  expectAFreshScan();
}

// Every folder a scan read in full is known, in at most 16 bytes a file with ten files a
// folder, every one a node.
TEST_P(KnownListings, TheScanKnowsEveryFolderCompactly) {
  Testing::ScratchFolder wide;
  for (int i = 0; i < 60; ++i) {
    for (int file = 0; file < 10; ++file) {
      ScanTests::writeBytes(wide.write("d" + std::to_string(i / 20) + "/e" + std::to_string(i) + "/" + std::to_string(file)),
                            4096);
    }
  }
  const ScanResult scanned = DiskScanner().scan(wide.path(), options);
  const ScanTests::TreeFacts facts = ScanTests::facts(scanned.root);
  const ListedIDs& listed = scanned.links->listed();
  EXPECT_EQ(static_cast<std::int64_t>(listed.folders()), facts.folders);
  EXPECT_LE(static_cast<double>(listed.bytes()) / static_cast<double>(scanned.files), 16.0);
}

// A tree of thousands of folders is searched on several threads, a subtree each: what
// they find is what one walk finds, in subtrees far apart, by file node and by a
// folder's small files alike, and nothing else is read.
TEST_P(KnownListings, ALargeTreeIsSearchedWhole) {
  Testing::Watchdog watchdog(120, "large tree");
  const std::vector<std::string> counting{"d0/e0", "d31/e17", "d63/e63"};
  build([&] {
    for (int d = 0; d < 64; ++d) {
      for (int e = 0; e < 64; ++e) fs::create_directories(top + "/d" + std::to_string(d) + "/e" + std::to_string(e));
    }
    for (const std::string& at : counting) ScanTests::writeBytes(top + "/" + at + "/x", 3000);
  });
  ASSERT_GE(tree.links->listed().folders(), 4096u);
  ReadsWatched reads(top);
  for (std::size_t i = 0; i < counting.size(); ++i) {
    const std::string name = top + "/f3/new" + std::to_string(i);
    ASSERT_EQ(::link((top + "/" + counting[i] + "/x").c_str(), name.c_str()), 0);
  }
  refresh("f3");
  std::set<std::string> read = reads.taken();
  read.erase("f3");  // the folder updated may be read
  EXPECT_EQ(read, std::set<std::string>(counting.begin(), counting.end()));
  expectAFreshScan();
}

// A refresh keeps what is known of a folder whose disk did not change, so that searches
// after many such refreshes read no more than after none; a folder that changed on disk
// in a way its numbers do not show (a file replaced by another of its size) is read
// again.
TEST_P(KnownListings, ARefreshKeepsWhatIsKnownOfAFolderThatDidNotChange) {
  Testing::Watchdog watchdog(60, "unchanged refreshes");
  // f1 and f2 change on disk alike, but for the files' ids: a file replaced by one of its size.
  for (const char* name : {"f1/b", "f2/c"}) {
    const std::string path = top + "/" + name, replacement = path + ".new";
    ASSERT_EQ(::rename(path.c_str(), replacement.c_str()), 0);
    ScanTests::writeBytes(path, static_cast<std::size_t>(ScanTests::allocatedBytes(replacement)));
    ASSERT_EQ(::unlink(replacement.c_str()), 0);
  }
  for (int i = 0; i < 10; ++i) refresh("f" + std::to_string(i));
  ReadsWatched reads(top);
  linkedFromOutside("f12", "new");
  refresh("f12");
  std::set<std::string> read = reads.taken();
  read.erase("f12");
  EXPECT_EQ(read, (std::set<std::string>{"f1", "f2"}));
  expectAFreshScan();
}

// A scan not told that its tree will be kept live keeps nothing for the updates: no
// listing, and no note of which files it met under several names. Kept live all the
// same, the tree gets a fresh scan's answers: its first search reads every folder (and
// keeps what it read), and a file whose counting name leaves is looked for under the
// others, whichever files they are.
TEST_P(KnownListings, ATreeScannedOnceIsKeptLiveAllTheSame) {
  Testing::Watchdog watchdog(60, "a tree scanned once");
  options.keptLive = false;
  build([this] { ASSERT_EQ(::link((top + "/f7/a").c_str(), (top + "/f4/a2").c_str()), 0); });
  EXPECT_EQ(tree.links->listed().folders(), 0u);

  {
    SCOPED_TRACE("a new name of a file counted with one");
    ReadsWatched reads(top);
    ASSERT_EQ(::link((top + "/f9/a").c_str(), (top + "/f3/new").c_str()), 0);
    refresh("f3");
    const std::set<std::string> read = reads.taken();
    for (int i = 0; i < folderCount; ++i) EXPECT_TRUE(read.contains("f" + std::to_string(i))) << i;
    expectAFreshScan();
  }
  {
    SCOPED_TRACE("a name whose other name is outside, after the first search");
    ReadsWatched reads(top);
    linkedFromOutside("f5", "new");
    refresh("f5");
    for (const std::string& path : reads.taken()) EXPECT_TRUE(path == "f5" || path == "f3") << path << " was read";
    expectAFreshScan();
  }
  {
    SCOPED_TRACE("the name that counts a file leaves, another stays");
    const FileID id = ScanTests::fileID(top + "/f7/a");
    const std::vector<HardLinkLedger::Holder> counting = tree.links->counting(id);
    ASSERT_EQ(counting.size(), 1u);
    const Ptr holder = counting.front().node.lock();
    ASSERT_TRUE(holder);
    const std::string path = holder->path();
    ASSERT_EQ(::unlink(path.c_str()), 0);
    refresh(fs::path(path).parent_path().filename().string());
    expectAFreshScan();
  }
}

INSTANTIATE_TEST_SUITE_P(Thresholds, KnownListings, ::testing::Values(0, 8192),
                         [](const auto& info) { return info.param == 0 ? "EveryFileANode" : "Below8192Folded"; });

}  // namespace
