// Random changes of a disk, with hard links of every kind among them (across folders,
// within one, to files outside the scanned root, two new names of a new file in one
// folder, names removed, renamed and moved), each round of changes followed by the live
// updates an application makes of the folders it touched (refresh, splice, attach,
// recount of small files, chosen at random among those that fit, and the relocation of
// a node whose name moved), and the tree then checked against a fresh scan: the root's
// total, each folder's number of files, and the total of every folder that a fresh scan
// cannot count differently by settling a hard link under another name. Every node
// threshold a scan knows is tried: every file a node, some, none; and a tree scanned
// without a word that it would be kept live, which keeps nothing for the updates'
// searches. No lookup of a path by file id is installed: the live updates must count
// every file once without one.
//
// Only the folders a change touched on disk are updated: when a name of a file leaves,
// the folders of its other names are not told. Among the changes are the orders in which
// that matters: the name that counts a file leaves (removed, moved out of the root, or
// its folder removed or moved out) while another name stays; a folder that folds a file
// gains an entry while the file gains a name elsewhere; the folder that counts a file
// leaves while the file gains a name elsewhere; another file renamed over a name (as an
// editor saves), so that the name stands for another file.
//
// Between updates the tree may count a file under a name that has left, until the name's
// folder is updated; but after each update, the files with a name that arrived in the
// folder it updated are counted by the ledger under names that stand for them on disk.
//
// The seed is KELVRA_RANDOM_SEED where it is set; a failure prints the one it ran with.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ScanTestSupport.h"
#include "diskscan/DiskScanner.h"
#include "diskscan/FileNode.h"
#include "diskscan/FolderListing.h"
#include "diskscan/HardLinkLedger.h"
#include "platform/PathByID.h"
#include "testsupport/Watchdog.h"

namespace {

using namespace DiskScanKit;
using ScanTests::writeBytes;
using Ptr = FileNode::Ptr;
namespace fs = std::filesystem;

constexpr std::size_t smallSize = 10, bigSize = 200 * 1024;

std::string folderOf(const std::string& relative) {
  const std::size_t slash = relative.rfind('/');
  return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

// What a round of changes did to one folder, to choose the updates that fit it.
struct Touch {
  std::set<std::string> arrived;  // names new in the folder
  bool otherChange = false;       // a name left, or a size or link count changed
  bool bigChange = false;         // a change concerns a big file or a folder
  bool required = false;          // a fresh scan may differ until the folder is updated
};

std::uint32_t seed() {
  const char* chosen = std::getenv("KELVRA_RANDOM_SEED");
  return chosen && *chosen ? static_cast<std::uint32_t>(std::strtoul(chosen, nullptr, 10)) : 20261217u;
}

// A scan's node threshold, and whether it is told that its tree will be kept live.
struct Scanned {
  std::int64_t threshold;
  bool keptLive;
};

void PrintTo(const Scanned& scanned, std::ostream* out) {
  *out << "threshold " << scanned.threshold << (scanned.keptLive ? ", kept live" : ", scanned once");
}

class RandomDiskChanges : public ::testing::TestWithParam<Scanned> {
 protected:
  void SetUp() override { Platform::PathByID::setLookup({}); }

  // Whether the file at `path` gets a node of its own.
  bool isBig(const std::string& path) const {
    return threshold >= 0 && ScanTests::allocatedBytes(path) >= threshold;
  }

  std::string root() const { return scratch / "tree"; }
  std::string at(const std::string& relative) const { return relative.empty() ? root() : root() + "/" + relative; }

  ScanResult scan() const {
    ScanResult result = scanner.scan(root(), options);
    result.links->anchor(result.root, "");
    return result;
  }

  // The folders and the other entries below the root, by relative path, sorted.
  void list(std::vector<std::string>& folders, std::vector<std::string>& files) const {
    folders = {""};
    files.clear();
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root())) {
      const std::string relative = entry.path().string().substr(root().size() + 1);
      (entry.is_directory() && !entry.is_symlink() ? folders : files).push_back(relative);
    }
    std::sort(folders.begin(), folders.end());
    std::sort(files.begin(), files.end());
  }

  // Every name of every file of the tree, by file.
  std::unordered_map<FileID, std::vector<std::string>> names() const {
    std::vector<std::string> folders, files;
    list(folders, files);
    std::unordered_map<FileID, std::vector<std::string>> names;
    for (const std::string& file : files) names[ScanTests::fileID(at(file))].push_back(file);
    return names;
  }

  std::vector<std::string> namesOf(FileID id) const {
    const auto all = names();
    const auto found = all.find(id);
    return found == all.end() ? std::vector<std::string>{} : found->second;
  }

  // Folders whose total depends on the name a scan settles a hard link under: they hold
  // some, but not all, of the tree's names of a file.
  std::set<std::string> ambiguousFolders() const {
    std::vector<std::string> folders, files;
    list(folders, files);
    std::set<std::string> ambiguous;
    for (const auto& [id, names] : names()) {
      if (names.size() < 2) continue;
      for (const std::string& folder : folders) {
        const auto inside = std::count_if(names.begin(), names.end(), [&folder](const std::string& name) {
          return folder.empty() || name.starts_with(folder + "/");
        });
        if (inside > 0 && inside < static_cast<std::ptrdiff_t>(names.size())) ambiguous.insert(at(folder));
      }
    }
    return ambiguous;
  }

  // Whether the folder was made in this round, or lies in one that was.
  bool isNew(const std::string& folder) const {
    return std::any_of(made.begin(), made.end(),
                       [&folder](const std::string& new_) { return folder == new_ || folder.starts_with(new_ + "/"); });
  }

  // What a round did, in order, for the report of a failure.
  void note(const std::string& line) { journal += "  " + line + "\n"; }

  std::string pick(const std::vector<std::string>& from) { return from[rng() % from.size()]; }
  std::size_t someSize() { return rng() % 2 ? smallSize : bigSize; }
  std::string fresh(const char* stem) { return stem + std::to_string(serial++); }

  // Marks the folders of `names` as touched by a change of their file's size or link
  // count; `required` when a fresh scan may differ until they are updated.
  void touchNames(const std::vector<std::string>& names, bool big, bool required) {
    for (const std::string& name : names) {
      if (isNew(folderOf(name))) continue;
      Touch& touch = touched[folderOf(name)];
      touch.otherChange = true;
      touch.bigChange = touch.bigChange || big;
      touch.required = touch.required || required;
    }
  }

  void arrive(const std::string& folder, const std::string& name, bool big) {
    if (isNew(folder)) return;
    Touch& touch = touched[folder];
    touch.arrived.insert(name);
    touch.bigChange = touch.bigChange || big;
    touch.required = true;
  }

  // A new name in `inFolder` for a random file of the tree (of `from` when given) or of
  // the outside. The other names' folders did not change on disk: a watcher does not
  // name them, and they get an update only at random.
  void newLink(const std::string& inFolder, const std::vector<std::string>& from = {}) {
    std::vector<std::string> folders, files;
    list(folders, files);
    if (!from.empty()) files = from;
    const std::string target = files.empty() || (from.empty() && rng() % 4 == 0) ? pick(outside) : at(pick(files));
    const std::vector<std::string> names = namesOf(ScanTests::fileID(target));
    const std::string name = fresh("link");
    ASSERT_EQ(::link(target.c_str(), at(inFolder.empty() ? name : inFolder + "/" + name).c_str()), 0) << target;
    note("link " + target + " as " + inFolder + "/" + name);
    arrive(inFolder, name, isBig(target));
    for (const std::string& other : names) {
      if (!isNew(folderOf(other)) && rng() % 4 == 0) touched[folderOf(other)];
    }
  }

  // The files below `folder`, relative to the root.
  std::vector<std::string> filesIn(const std::string& folder) const {
    std::vector<std::string> folders, files;
    list(folders, files);
    std::erase_if(files, [&folder](const std::string& file) { return !file.starts_with(folder + "/"); });
    return files;
  }

  // A folder leaves the root: removed, or moved out of it.
  void leave(const std::string& folder) {
    note("folder " + folder + " leaves");
    if (rng() % 2) {
      Testing::removeTree(at(folder));
    } else {
      ASSERT_EQ(::rename(at(folder).c_str(), (scratch / fresh("gone")).c_str()), 0);
    }
    Touch& parent = touched[folderOf(folder)];
    parent.otherChange = parent.bigChange = parent.required = true;
  }

  // A name moves, within its folder or to another one, as the application learns at
  // once: it relocates the name's node where the tree has one, and otherwise updates the
  // folders the move touched.
  void move(const std::string& file, const std::string& toFolder) {
    const std::string name = fresh("moved");
    const std::string to = toFolder.empty() ? name : toFolder + "/" + name;
    const bool big = isBig(at(file));
    const FileID id = ScanTests::fileID(at(file));
    const Ptr node = tree->root->node(at(file));
    const Ptr into = tree->root->node(at(toFolder));
    // Now and then out of the root, where the tree loses the name.
    if (rng() % 5 == 0) {
      ASSERT_EQ(::rename(at(file).c_str(), (scratch / name).c_str()), 0);
      note("move " + file + " out of the root");
      touchNames({file}, big, true);
      return;
    }
    ASSERT_EQ(::rename(at(file).c_str(), at(to).c_str()), 0);
    note("move " + file + " to " + to);
    if (node && !node->isDirectory() && into && into->isDirectory() && !isNew(folderOf(file)) && !isNew(toFolder) &&
        rng() % 2) {
      note("relocate " + file + " to " + to);
      EXPECT_TRUE(node->relocate(into, name)) << file << " -> " << to;
      // The node carries what the tree knew of the name: a file that changed this round
      // (resized, or renamed over the name) is still to be read, now in the folder the
      // node went to.
      if (const auto found = changed.find(id); found != changed.end()) touchNames({to}, found->second, true);
      if (!isBig(at(to))) smallNodes.insert(toFolder);
      return;
    }
    touchNames({file}, big, true);
    arrive(toFolder, name, big);
  }

  void change() {
    std::vector<std::string> folders, files;
    list(folders, files);
    const std::string folder = pick(folders);
    const auto in = [&folder](const std::string& name) { return folder.empty() ? name : folder + "/" + name; };
    switch (rng() % 13) {
      case 0:
      case 1:
      case 2:
        newLink(folder);
        return;
      case 3:
      case 4: {
        const std::string name = fresh("file");
        const std::size_t size = someSize();
        writeBytes(at(in(name)), size);
        note("new file " + in(name) + " of " + std::to_string(size) + " B");
        arrive(folder, name, isBig(at(in(name))));
        return;
      }
      case 5: {  // a name leaves
        if (files.empty()) return;
        const std::string file = pick(files);
        touchNames({file}, isBig(at(file)), true);
        ASSERT_EQ(::unlink(at(file).c_str()), 0);
        note("remove " + file);
        return;
      }
      case 6: {  // a file (under all its names) changes size
        if (files.empty()) return;
        const std::string file = pick(files);
        const FileID id = ScanTests::fileID(at(file));
        const bool wasBig = isBig(at(file));
        writeBytes(at(file), someSize());
        note("resize " + file);
        touchNames(namesOf(id), wasBig || isBig(at(file)), true);
        changed[id] = changed[id] || wasBig || isBig(at(file));
        return;
      }
      case 7:
      case 8: {  // a folder arrives, with a new name of another file in it at times
        const std::string name = fresh("dir");
        writeBytes(scratch.write("tree/" + in(name + "/small")), smallSize);
        writeBytes(at(in(name + "/big")), bigSize);
        note("new folder " + in(name));
        arrive(folder, name, true);
        made.insert(in(name));
        if (rng() % 2) newLink(in(name));
        return;
      }
      case 9: {  // a folder leaves while one of its files gains a name elsewhere
        if (folder.empty()) return;
        const std::vector<std::string> inside = filesIn(folder);
        std::vector<std::string> elsewhere;
        for (const std::string& other : folders) {
          if (other != folder && !other.starts_with(folder + "/")) elsewhere.push_back(other);
        }
        if (!inside.empty() && !elsewhere.empty()) newLink(pick(elsewhere), inside);
        leave(folder);
        return;
      }
      case 10:  // a name moves
        if (!files.empty()) move(pick(files), rng() % 3 ? pick(folders) : folderOf(pick(files)));
        return;
      case 11: {  // a new file arrives with two names at once
        const std::string first = fresh("twin"), second = fresh("twin");
        const std::size_t size = someSize();
        writeBytes(at(in(first)), size);
        ASSERT_EQ(::link(at(in(first)).c_str(), at(in(second)).c_str()), 0);
        note("new file " + in(first) + " also named " + second);
        arrive(folder, first, isBig(at(in(first))));
        arrive(folder, second, isBig(at(in(second))));
        return;
      }
      case 12: {  // a name taken by another file renamed over it: a new one, as an editor saves, or one of the tree
        if (files.empty()) return;
        const std::string onto = pick(files);
        std::string from = pick(files);
        const bool saved = rng() % 2 || ScanTests::fileID(at(from)) == ScanTests::fileID(at(onto));
        if (saved) {
          from = folderOf(onto).empty() ? fresh("saved") : folderOf(onto) + "/" + fresh("saved");
          writeBytes(at(from), someSize());
        }
        const bool big = isBig(at(onto)) || isBig(at(from));
        ASSERT_EQ(::rename(at(from).c_str(), at(onto).c_str()), 0);
        bool& bigChange = changed[ScanTests::fileID(at(onto))];
        bigChange = bigChange || big;
        note("rename " + from + " over " + onto);
        touchNames({onto}, big, true);
        if (!saved) touchNames({from}, big, true);
        return;
      }
      default:  // a folder leaves
        if (!folder.empty()) leave(folder);
        return;
    }
  }

  // The updates an application makes of the touched folders, each once, in a random order.
  void update(const ScanResult& tree) {
    std::vector<std::string> order;
    for (const auto& [folder, touch] : touched) order.push_back(folder);
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<std::string> spliced;
    for (const std::string& folder : order) {
      if (touched.at(folder).required || rng() % 2) update(tree, folder, touched.at(folder), spliced);
    }
  }

  void update(const ScanResult& tree, const std::string& folder, const Touch& touch, std::vector<std::string>& spliced) {
    const Ptr node = tree.root->node(at(folder));
    struct stat status;
    if (!node || !node->isDirectory() || ::lstat(at(folder).c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
      return;  // gone, or new: its parent's update takes it in
    }
    // Whether a splice of the folder or of one above it took its arrivals in already.
    const bool takenIn = std::any_of(spliced.begin(), spliced.end(), [&folder](const std::string& above) {
      return above.empty() || above == folder || folder.starts_with(above + "/");
    });
    enum Kind { refresh, splice, attach, recount };
    std::vector<Kind> fitting{refresh, splice};
    if (!touch.otherChange && !touch.arrived.empty() && !takenIn) fitting.push_back(attach);
    // A recount knows only small files: not where small ones have nodes.
    if (!touch.bigChange && !smallNodes.contains(folder)) fitting.push_back(recount);
    const Kind kind = fitting[rng() % fitting.size()];
    const std::string what = std::string(kind == refresh  ? "refresh"
                                         : kind == splice ? "splice"
                                         : kind == attach ? "attach"
                                                          : "recount") +
                             " of \"" + folder + "\"";
    note(what);
    SCOPED_TRACE(what);
    switch (kind) {
      case refresh: {
        const std::optional<FolderListing> listing = FolderListing::read(at(folder), options);
        ASSERT_TRUE(listing);
        std::map<std::string, FileNode::Measured> arrived;
        for (const std::string& name : listing->folders()) {
          if (const Ptr known = ScanTests::child(node, name); known && known->isDirectory()) continue;
          std::optional<FileNode::Measured> measured = FileNode::measure(at(folder) + "/" + name, scanner, options);
          ASSERT_TRUE(measured);
          arrived.emplace(name, std::move(*measured));
        }
        const FileNode::Refreshed refreshed = node->refresh(*listing, arrived, *tree.links);
        for (const Ptr& other : refreshed.countAgain) {
          const std::optional<FileNode::SmallFiles> small = FileNode::listSmallFiles(other->path(), threshold, 30);
          if (small) FileNode::recount(other, *small, *tree.links);
        }
        smallNodes.erase(folder);
        break;
      }
      case splice: {
        const std::optional<FileNode::Measured> measured = FileNode::measure(at(folder), scanner, options);
        ASSERT_TRUE(measured);
        node->takeIn(*measured, *tree.links);
        spliced.push_back(folder);
        std::erase_if(smallNodes, [&folder](const std::string& held) {
          return folder.empty() || held == folder || held.starts_with(folder + "/");
        });
        break;
      }
      case attach:
        for (const std::string& name : touch.arrived) {
          const std::optional<FileNode::Measured> measured =
              FileNode::measure(at(folder) + "/" + name, scanner, options);
          ASSERT_TRUE(measured);
          EXPECT_TRUE(FileNode::attach(*measured, node, *tree.links));
          // A small file attached keeps a node, which a plain recount would count again.
          if (!measured->node->isDirectory() && measured->node->parent() && !isBig(at(folder) + "/" + name)) {
            smallNodes.insert(folder);
          }
        }
        break;
      case recount: {
        const std::optional<FileNode::SmallFiles> small = FileNode::listSmallFiles(at(folder), threshold, 30);
        ASSERT_TRUE(small);
        FileNode::recount(node, *small, *tree.links);
        break;
      }
    }
    expectArrivalsCountedWhereTheyStand(tree, folder, touch);
  }

  // The hard-linked files with a name that arrived in `folder` this round (in a new
  // subfolder too), as the disk has them now.
  std::unordered_set<FileID> arrivedFiles(const std::string& folder, const Touch& touch) const {
    std::unordered_set<FileID> ids;
    const auto add = [&ids](const fs::path& path) {
      struct stat status;
      if (::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink > 1) {
        ids.insert(ScanTests::fileID(path));
      }
    };
    for (const std::string& name : touch.arrived) {
      const fs::path path = at(folder.empty() ? name : folder + "/" + name);
      std::error_code error;
      if (!fs::is_directory(fs::symlink_status(path, error))) {
        add(path);
        continue;
      }
      for (const fs::directory_entry& entry : fs::recursive_directory_iterator(path, error)) add(entry.path());
    }
    return ids;
  }

  // Whether the tree's node `holder` names `id` on disk now: a file node by its path, a
  // folder that counts the file among its small files by a name in it.
  static bool standsFor(const HardLinkLedger::Holder& holder, FileID id) {
    const Ptr node = holder.node.lock();
    if (!node) return false;
    if (!holder.small) return ::access(node->path().c_str(), F_OK) == 0 && ScanTests::fileID(node->path()) == id;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(node->path(), error)) {
      if (!entry.is_directory() && ScanTests::fileID(entry.path()) == id) return true;
    }
    return false;
  }

  // Between updates the tree may count a file under a name whose folder no update has
  // read since the name left; but an update that takes in a new name of a file decides
  // where the file counts from the disk as it is: the ledger counts it under no name that
  // no longer stands for it.
  void expectArrivalsCountedWhereTheyStand(const ScanResult& tree, const std::string& folder, const Touch& touch) const {
    for (const FileID& id : arrivedFiles(folder, touch)) {
      for (const HardLinkLedger::Holder& holder : tree.links->counting(id)) {
        const Ptr node = holder.node.lock();
        EXPECT_TRUE(standsFor(holder, id)) << "a file with a name new in \"" << folder << "\" is counted under "
                                           << (node ? node->path() : "a freed node")
                                           << (holder.small ? " (among its small files)" : "")
                                           << ", which no longer names it";
      }
    }
  }

  void expectAsAFreshScan(const ScanResult& tree) const {
    const ScanResult fresh = scan();
    const ScanTests::TreeFacts now = ScanTests::facts(tree.root), expected = ScanTests::facts(fresh.root);
    EXPECT_EQ(tree.root->totalBytes(), fresh.root->totalBytes());
    EXPECT_TRUE(now.consistent);
    EXPECT_EQ(now.contentsUnknown, 0);
    EXPECT_EQ(now.folderFiles, expected.folderFiles);
    const std::set<std::string> ambiguous = ambiguousFolders();
    for (const auto& [path, total] : expected.folderTotals) {
      if (ambiguous.contains(path)) continue;
      const auto found = now.folderTotals.find(path);
      ASSERT_NE(found, now.folderTotals.end()) << path;
      EXPECT_EQ(found->second, total) << path;
    }
    EXPECT_EQ(now.folderTotals.size(), expected.folderTotals.size());
  }

  Testing::ScratchFolder scratch;
  DiskScanner scanner;
  const std::int64_t threshold = GetParam().threshold;
  ScanOptions options = [this] {
    ScanOptions chosen = ScanTests::liveOptions(2, threshold);
    chosen.keptLive = GetParam().keptLive;
    return chosen;
  }();
  const ScanResult* tree = nullptr;
  const std::uint32_t seeded = seed();
  std::mt19937 rng{seeded};
  int serial = 0;
  std::vector<std::string> outside;
  std::set<std::string> smallNodes;  // folders holding small files with nodes of their own
  // What the round's changes did.
  std::map<std::string, Touch> touched;
  std::set<std::string> made;  // folders made, which arrive whole in their parents
  // Files resized, or renamed over a name, this round, and whether a big size was involved.
  std::unordered_map<FileID, bool> changed;
  std::string journal;
};

TEST_P(RandomDiskChanges, EveryUpdateCountsEachFileOnce) {
  Testing::Watchdog watchdog(600, "random disk changes");
  for (const char* folder : {"a/b", "c", "d", "e/f"}) scratch.folder(std::string("tree/") + folder);
  writeBytes(at("a/big"), bigSize);
  writeBytes(at("a/small"), smallSize);
  writeBytes(at("a/b/big"), bigSize);
  writeBytes(at("c/small"), smallSize);
  writeBytes(at("d/big"), bigSize);
  // Hard links the scan meets: across folders, within a folder, and from outside the tree.
  ASSERT_EQ(::link(at("a/big").c_str(), at("c/big-again").c_str()), 0);
  ASSERT_EQ(::link(at("c/small").c_str(), at("c/small-again").c_str()), 0);
  for (const char* name : {"outside-small", "outside-big"}) {
    outside.push_back(scratch / name);
    writeBytes(outside.back(), name == std::string_view("outside-big") ? bigSize : smallSize);
  }
  ASSERT_EQ(::link(outside.front().c_str(), at("e/f/from-outside").c_str()), 0);

  const ScanResult scanned = scan();
  tree = &scanned;
  ScanTests::ConsistencyWalkers walkers(scanned.root);
  SCOPED_TRACE("KELVRA_RANDOM_SEED=" + std::to_string(seeded));
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    touched.clear();
    made.clear();
    changed.clear();
    journal.clear();
    for (std::size_t changes = 1 + rng() % 3; changes > 0; --changes) change();
    update(scanned);
    expectAsAFreshScan(scanned);
    if (HasFailure()) ADD_FAILURE() << "The round's changes and updates:\n" << journal;
    if (HasFailure()) break;
  }
  EXPECT_EQ(walkers.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(NodeThresholds, RandomDiskChanges,
                         ::testing::Values(Scanned{0, true}, Scanned{8192, true}, Scanned{-1, true},
                                           Scanned{8192, false}),
                         [](const ::testing::TestParamInfo<Scanned>& info) {
                           const std::int64_t threshold = info.param.threshold;
                           const std::string name = threshold == 0  ? std::string("EveryFileANode")
                                                    : threshold < 0 ? std::string("NoFileANode")
                                                                    : "Below" + std::to_string(threshold) + "Folded";
                           return info.param.keptLive ? name : name + "ScannedOnce";
                         });

}  // namespace
