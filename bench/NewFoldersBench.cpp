// One live update that meets many new subfolders of one folder (a refresh of that
// folder, as an application does when an archive is unpacked into it), against fresh
// rescans of the whole tree, interleaved in the same run. The new folders are measured
// either one by one (`each`, FileNode::measure per path: what an update cost before they
// could be taken in together) or together (`together`, one pass over them all, given
// the folder they join). Each new folder holds one 9,000-byte file, in the second set of
// rows with another name outside the tree.
//
//   KELVRA_NEWFOLDERS_TREE   the tree to scan, made with bench/make_tree.py
//                            (200k files: --folders 20200 --files-per-folder 10)
//   KELVRA_NEWFOLDERS_SPARE  an empty folder on the same volume, outside the tree,
//                            where the new folders and their other names wait
//   KELVRA_NEWFOLDERS_COUNTS, _THRESHOLD, _LINKED (yes or no)
//                            one count, node threshold or kind of row only
//
// The page cache is kept warm for every command alike: the tree is scanned before the
// rounds, and the new folders are renamed in and out rather than written anew. Each
// configuration has one untimed warm-up round of every command (the first update that
// meets an untracked linked file reads the tree's listings once), then five rounds (one
// for thousands of folders measured one by one, which take minutes a round).
// Resident growth is what the update keeps: /proc/self/statm's resident set (the arena's
// blocks included) after the update less before it, freed heap given back to the system
// before each reading, per new folder, in the first timed round, where the update taken
// together runs first.
//
// Two further tables (KELVRA_NEWFOLDERS_TABLES: any of counts, cycles, single; all by
// default) show what a tree kept live holds over its life:
//   cycles  4,000 one-file folders arriving and leaving, each way by one update, 30
//           times over (KELVRA_NEWFOLDERS_CYCLES): the resident set after the first
//           and after the last cycle, and their ratio, the folder empty again each time.
//   single  500 updates (KELVRA_NEWFOLDERS_SINGLE) that each meet one new folder, which
//           stays: the mean update against a rescan (the median of three), and the
//           resident growth per folder over all but the first tenth of the updates
//           (which also make what the tree keeps once, whatever arrives).
// Each is shown for both ways of measuring (one path at a time, and together), at each
// threshold, with -1 among them; the cycles also with linked files.
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "PeerRounds.h"
#include "diskscan/DiskScanner.h"
#include "diskscan/FileNode.h"
#include "diskscan/FolderListing.h"
#include "diskscan/HardLinkLedger.h"

namespace {

using namespace DiskScanKit;
using Ptr = FileNode::Ptr;

constexpr int rounds = 5;

std::string loadAverage() {
  std::FILE* file = std::fopen("/proc/loadavg", "r");
  char text[64] = {};
  if (file) {
    if (!std::fgets(text, sizeof text, file)) text[0] = 0;
    std::fclose(file);
  }
  std::string load(text);
  return load.substr(0, load.find(' ', load.find(' ', load.find(' ') + 1) + 1));
}

void writeFile(const std::string& path, std::size_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) std::abort();
  const std::string data(bytes, 'x');
  if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::abort();
  ::close(fd);
}

std::string folderName(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "new%05d", i);
  return name;
}

// The waiting folders, made once per count and kind.
void stage(const std::string& spare, int count, bool linked) {
  std::filesystem::remove_all(spare + "/staging");
  std::filesystem::remove_all(spare + "/names");
  std::filesystem::create_directories(spare + "/staging");
  std::filesystem::create_directories(spare + "/names");
  for (int i = 0; i < count; ++i) {
    const std::string folder = spare + "/staging/" + folderName(i);
    std::filesystem::create_directory(folder);
    writeFile(folder + "/file", 9000);
    if (linked && ::link((folder + "/file").c_str(), (spare + "/names/" + folderName(i)).c_str()) != 0) std::abort();
  }
}

void moveAll(const std::string& from, const std::string& to, int count) {
  for (int i = 0; i < count; ++i) {
    if (::rename((from + "/" + folderName(i)).c_str(), (to + "/" + folderName(i)).c_str()) != 0) std::abort();
  }
}

// The update: a fresh listing of the folder, the new subfolders measured, a refresh, and
// the small-file recounts it asks for.
void update(const ScanResult& tree, const Ptr& folder, const std::string& path, const ScanOptions& options,
            bool together) {
  const std::optional<FolderListing> listing = FolderListing::read(path, options);
  if (!listing) std::abort();
  std::vector<std::string> names;
  std::vector<std::string> paths;
  // Looked up by name, as an application would: thousands of new folders against
  // thousands of children would otherwise time the comparing, not the update. The
  // listing is read in place, not copied into a set of its thousands of names.
  std::unordered_set<std::string_view> known;
  for (const Ptr& child : folder->children()) {
    if (child->isDirectory()) known.insert(child->name());
  }
  for (std::size_t at = 0; at < listing->entryCount(); ++at) {
    const FolderListing::Entry entry = listing->entry(at);
    if (!entry.isFolder || known.contains(entry.name)) continue;
    names.emplace_back(entry.name);
    paths.emplace_back(path + "/").append(entry.name);
  }
  std::map<std::string, FileNode::Measured> arrived;
  if (together) {
    std::vector<std::optional<FileNode::Measured>> measured = FileNode::measure(paths, DiskScanner(), options, folder);
    for (std::size_t at = 0; at < names.size(); ++at) {
      if (measured[at]) arrived.emplace(names[at], std::move(*measured[at]));
    }
  } else {
    for (std::size_t at = 0; at < names.size(); ++at) {
      if (auto measured = FileNode::measure(paths[at], DiskScanner(), options)) {
        arrived.emplace(names[at], std::move(*measured));
      }
    }
  }
  const FileNode::Refreshed refreshed = folder->refresh(*listing, arrived, *tree.links);
  for (const Ptr& other : refreshed.countAgain) {
    if (auto small = FileNode::listSmallFiles(other->path(), options.fileNodeThreshold, 30)) {
      FileNode::recount(other, *small, *tree.links);
    }
  }
}

// The tree scanned with `threshold`, its ledger anchored, and the folder that gains the
// new ones (the tree's first by name) with its path.
struct Kept {
  ScanResult scanned;
  Ptr folder;
  std::string path;
};

Kept keep(const std::string& tree, const ScanOptions& options) {
  Kept kept{DiskScanner().scan(tree, options), nullptr, {}};
  kept.scanned.links->anchor(kept.scanned.root, "");
  for (const Ptr& child : kept.scanned.root->children()) {
    if (child->isDirectory() && (!kept.folder || child->name() < kept.folder->name())) kept.folder = child;
  }
  if (!kept.folder) std::abort();
  kept.path = tree + "/" + std::string(kept.folder->name());
  return kept;
}

struct Figures {
  std::vector<double> seconds;
  double growthPerFolder = 0;  // bytes, first timed round
};

void run(const std::string& tree, const std::string& spare, std::int64_t threshold, int count, bool linked) {
  const ScanOptions options({.workerCount = 4, .fileNodeThreshold = threshold, .keptLive = true});
  stage(spare, count, linked);
  const auto [scanned, folder, path] = keep(tree, options);

  // One by one, thousands of folders take minutes a round: one timed round of them.
  const int eachRounds = count >= 1000 ? 1 : rounds;
  const bool onlyTogether = std::getenv("KELVRA_NEWFOLDERS_ONLY_TOGETHER") != nullptr;
  Figures rescan;
  Figures each;
  Figures together;
  for (int round = 0; round <= rounds; ++round) {
    const bool timed = round > 0;
    {
      const double start = Bench::seconds(CLOCK_MONOTONIC);
      const ScanResult again = DiskScanner().scan(tree, options);
      if (timed) rescan.seconds.push_back(Bench::seconds(CLOCK_MONOTONIC) - start);
    }
    // Taken together first in the round whose growth is reported, so that it finds no
    // heap grown by the other's measurements.
    for (const bool inOnePass : {round % 2 == 1, round % 2 == 0}) {
      Figures& figures = inOnePass ? together : each;
      if (!inOnePass && (onlyTogether || round > eachRounds)) continue;
      moveAll(spare + "/staging", path, count);
      ::malloc_trim(0);  // what the rescans freed does not hide the update's growth
      const std::int64_t before = Bench::residentBytes();
      const double start = Bench::seconds(CLOCK_MONOTONIC);
      update(scanned, folder, path, options, inOnePass);
      const double took = Bench::seconds(CLOCK_MONOTONIC) - start;
      ::malloc_trim(0);  // what the update freed is not kept
      const std::int64_t after = Bench::residentBytes();
      if (timed) figures.seconds.push_back(took);
      if (round == 1) figures.growthPerFolder = static_cast<double>(after - before) / count;
      // Out again, and out of the tree, untimed.
      moveAll(path, spare + "/staging", count);
      update(scanned, folder, path, options, inOnePass);
    }
  }
  const double base = Bench::median(rescan.seconds);
  std::printf("%-9lld %6d  %-6s  %9.1f  %9.1f %6.2fx %9.0f  %9.1f %6.2fx %9.0f   %s\n",
              static_cast<long long>(threshold), count, linked ? "yes" : "no", base * 1e3,
              Bench::median(each.seconds) * 1e3, Bench::median(each.seconds) / base, each.growthPerFolder,
              Bench::median(together.seconds) * 1e3, Bench::median(together.seconds) / base,
              together.growthPerFolder, loadAverage().c_str());
  std::fflush(stdout);
}

// `count` folders in and out of the tree `cycles` times, each way by one update.
void cycle(const std::string& tree, const std::string& spare, std::int64_t threshold, int count, int cycles,
           bool together, bool linked) {
  const ScanOptions options({.workerCount = 4, .fileNodeThreshold = threshold});
  stage(spare, count, linked);
  const Kept kept = keep(tree, options);
  double first = 0;
  double last = 0;
  for (int round = 1; round <= cycles; ++round) {
    moveAll(spare + "/staging", kept.path, count);
    update(kept.scanned, kept.folder, kept.path, options, together);
    moveAll(kept.path, spare + "/staging", count);
    update(kept.scanned, kept.folder, kept.path, options, together);
    ::malloc_trim(0);
    const double resident = static_cast<double>(Bench::residentBytes()) / (1 << 20);
    if (round == 1) first = resident;
    last = resident;
  }
  std::printf("%-9lld  %-6s  %-9s  %9.1f  %10.1f  %5.2fx   %s\n", static_cast<long long>(threshold),
              linked ? "yes" : "no", together ? "together" : "each", first, last, last / first,
              loadAverage().c_str());
  std::fflush(stdout);
}

// `count` updates that each meet one new folder, which stays in the tree.
void oneAtATime(const std::string& tree, const std::string& spare, std::int64_t threshold, int count,
                bool together) {
  const ScanOptions options({.workerCount = 4, .fileNodeThreshold = threshold});
  stage(spare, count, false);
  const Kept kept = keep(tree, options);
  std::vector<double> rescans;
  for (int round = 0; round < 3; ++round) {
    const double start = Bench::seconds(CLOCK_MONOTONIC);
    const ScanResult again = DiskScanner().scan(tree, options);
    rescans.push_back(Bench::seconds(CLOCK_MONOTONIC) - start);
  }
  const int warm = count / 10;
  std::int64_t before = 0;
  double took = 0;
  for (int i = 0; i < count; ++i) {
    if (i == warm) {
      ::malloc_trim(0);
      before = Bench::residentBytes();
    }
    const std::string name = folderName(i);
    if (::rename((spare + "/staging/" + name).c_str(), (kept.path + "/" + name).c_str()) != 0) std::abort();
    const double start = Bench::seconds(CLOCK_MONOTONIC);
    update(kept.scanned, kept.folder, kept.path, options, together);
    took += Bench::seconds(CLOCK_MONOTONIC) - start;
  }
  ::malloc_trim(0);
  const std::int64_t after = Bench::residentBytes();
  const double rescan = Bench::median(rescans);
  std::printf("%-9lld  %-9s  %9.1f  %9.3f  %5.3fx %9.0f   %s\n", static_cast<long long>(threshold),
              together ? "together" : "each", rescan * 1e3, took / count * 1e3, took / count / rescan,
              static_cast<double>(after - before) / (count - warm), loadAverage().c_str());
  std::fflush(stdout);
  moveAll(kept.path, spare + "/staging", count);
}

}  // namespace

int main() {
  const char* tree = std::getenv("KELVRA_NEWFOLDERS_TREE");
  const char* spare = std::getenv("KELVRA_NEWFOLDERS_SPARE");
  if (!tree || !*tree || !spare || !*spare) {
    std::fprintf(stderr, "set KELVRA_NEWFOLDERS_TREE and KELVRA_NEWFOLDERS_SPARE\n");
    return 2;
  }
  std::printf("tree %s; medians of %d rounds, ms; ratio to the rescan; resident growth, bytes per new folder\n",
              tree, rounds);
  std::printf("threshold    new  linked  rescan ms    each ms  ratio  B/folder  together  ratio  B/folder   load (1, 5 min)\n");
  std::vector<int> counts{1, 100, 4000};
  if (const char* only = std::getenv("KELVRA_NEWFOLDERS_COUNTS")) counts = {std::atoi(only)};
  std::vector<std::int64_t> thresholds{8192, 0};
  if (const char* only = std::getenv("KELVRA_NEWFOLDERS_THRESHOLD")) thresholds = {std::atoll(only)};
  std::vector<bool> linkedOrNot{false, true};
  if (const char* only = std::getenv("KELVRA_NEWFOLDERS_LINKED")) linkedOrNot = {std::string(only) == "yes"};
  const std::string tables = std::getenv("KELVRA_NEWFOLDERS_TABLES") ? std::getenv("KELVRA_NEWFOLDERS_TABLES")
                                                                     : "counts,cycles,single";
  if (tables.find("counts") != std::string::npos) {
    for (const std::int64_t threshold : thresholds) {
      for (const int count : counts) {
        for (const bool linked : linkedOrNot) run(tree, spare, threshold, count, linked);
      }
    }
  }
  std::vector<std::int64_t> lifeThresholds{8192, 0, -1};
  if (const char* only = std::getenv("KELVRA_NEWFOLDERS_THRESHOLD")) lifeThresholds = {std::atoll(only)};
  const int cycles = std::getenv("KELVRA_NEWFOLDERS_CYCLES") ? std::atoi(std::getenv("KELVRA_NEWFOLDERS_CYCLES")) : 30;
  const int single = std::getenv("KELVRA_NEWFOLDERS_SINGLE") ? std::atoi(std::getenv("KELVRA_NEWFOLDERS_SINGLE")) : 500;
  if (tables.find("cycles") != std::string::npos) {
    std::printf("\n4000 one-file folders in and out, one update each way, %d cycles; resident MiB\n", cycles);
    std::printf("threshold  linked  measured   after 1st  after last  ratio   load (1, 5 min)\n");
    for (const std::int64_t threshold : lifeThresholds) {
      for (const bool linked : linkedOrNot) {
        for (const bool together : {true, false}) cycle(tree, spare, threshold, 4000, cycles, together, linked);
      }
    }
  }
  if (tables.find("single") != std::string::npos) {
    std::printf("\n%d updates that each meet one new folder, which stays\n", single);
    std::printf("threshold  measured   rescan ms  update ms  ratio  B/folder   load (1, 5 min)\n");
    for (const std::int64_t threshold : lifeThresholds) {
      for (const bool together : {true, false}) oneAtATime(tree, spare, threshold, single, together);
    }
  }
  return 0;
}
