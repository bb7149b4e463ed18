// Every file of a report carries the facts of its own file (allocated bytes, names,
// inode), whichever files the run read beside it, and the report's total is what
// removing every copy but the keepers frees, as the file system counts it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "DuplicateTestSupport.h"
#include "ScanTestSupport.h"
#include "SharingTestSupport.h"
#include "diskscan/DiskScanner.h"
#include "diskscan/DuplicateFinder.h"
#include "testsupport/Watchdog.h"

namespace {
using namespace DiskScanKit;
using DuplicateTests::writeContents;

constexpr std::int64_t sampleBytes = 4096;
constexpr std::size_t copyBytes = 200'000, linkedBytes = 100'000, nearBytes = 20'000;

bool fail(const std::string& what, const DuplicateFile& file, std::int64_t reported, std::int64_t real) {
  std::fprintf(stderr, "%s of %s: reported %lld, is %lld\n", what.c_str(), file.path.c_str(),
               static_cast<long long>(reported), static_cast<long long>(real));
  return false;
}

// Whether every file of `report` says what lstat of its names says now.
bool carriesItsOwnFacts(const DuplicateReport& report) {
  for (const DuplicateGroup& group : report.groups)
    for (const DuplicateFile& file : group.files()) {
      struct stat status {};
      if (::lstat(file.path.c_str(), &status) != 0) return fail("lstat", file, 0, errno);
      if (file.allocatedBytes != static_cast<std::int64_t>(status.st_blocks) * 512)
        return fail("allocated bytes", file, file.allocatedBytes, static_cast<std::int64_t>(status.st_blocks) * 512);
      if (file.linkCount != static_cast<std::int64_t>(status.st_nlink))
        return fail("link count", file, file.linkCount, static_cast<std::int64_t>(status.st_nlink));
      if (file.fileNumber != static_cast<std::uint64_t>(status.st_ino))
        return fail("inode", file, static_cast<std::int64_t>(file.fileNumber.value_or(0)),
                    static_cast<std::int64_t>(status.st_ino));
    }
  return true;
}

// On the file system at `point`: six pairs of copies and a pair of copies whose other
// names lie outside the searched folder (removing them frees nothing), each copy met
// after a near-copy of a smaller size (equal samples, another digest: read in full last,
// in no group). Both entries of the finder search it; then every name of every copy but
// the keepers goes.
int reportsWhatARemovalFrees(const std::string& point) {
  Testing::Watchdog watchdog(120);
  const std::string search = point + "/search", outside = point + "/outside";
  if (::mkdir(search.c_str(), 0755) != 0 || ::mkdir(outside.c_str(), 0755) != 0) return 1;
  std::vector<std::string> paths;
  char middle = 'A';
  const auto add = [&](const std::string& name, std::size_t size, char seed) {
    paths.push_back(search + "/" + name + " near");
    if (!writeContents(paths.back(), nearBytes, 'n', middle++)) return false;
    paths.push_back(search + "/" + name);
    return writeContents(paths.back(), size, seed);
  };
  for (char pair = 0; pair < 6; ++pair) {
    const std::string name = "p" + std::to_string(pair);
    if (!add(name + "a", copyBytes, 'a' + pair) || !add(name + "b", copyBytes, 'a' + pair)) return 2;
  }
  for (const char* name : {"p6a", "p6b"})
    if (!add(name, linkedBytes, 'x') || ::link(paths.back().c_str(), (outside + "/" + name).c_str()) != 0) return 3;

  const DuplicateFinder finder(1, sampleBytes, 2, "/");
  const DuplicateReport byPaths = finder.find(paths, search, {}, {});
  const ScanResult scan = DiskScanner().scan(search, ScanTests::plainOptions(2));
  const DuplicateReport byTree = finder.find(*scan.root, {}, {});
  for (const DuplicateReport* report : {&byPaths, &byTree})
    if (report->groups.size() != 7 || report->unreadable != 0) return 10;
  // The same keepers: removing the path list's copies is removing the tree's.
  for (std::size_t g = 0; g < byPaths.groups.size(); ++g)
    if (byPaths.groups[g].suggestedKeeper().path != byTree.groups[g].suggestedKeeper().path) return 11;
  const bool ownFacts[] = {carriesItsOwnFacts(byPaths), carriesItsOwnFacts(byTree)};

  const std::int64_t before = SharingTests::usedBytes(point);
  for (const DuplicateGroup& group : byPaths.groups)
    for (std::size_t i = 1; i < group.files().size(); ++i) {
      const DuplicateFile& file = group.files()[i];
      if (::unlink(file.path.c_str()) != 0) return 12;
      for (const std::string& name : file.otherNames)
        if (::unlink(name.c_str()) != 0) return 12;
    }
  const std::int64_t freed = before - SharingTests::usedBytes(point);
  std::fprintf(stderr, "freed %lld; the path list says %lld, the tree %lld\n", static_cast<long long>(freed),
               static_cast<long long>(byPaths.totalReclaimableBytes),
               static_cast<long long>(byTree.totalReclaimableBytes));
  if (!ownFacts[0]) return 20;
  if (!ownFacts[1]) return 21;
  if (byPaths.totalReclaimableBytes != freed) return 30;
  if (byTree.totalReclaimableBytes != freed) return 31;
  return 0;
}

TEST(DuplicateFacts, AReportSaysWhatRemovingItsCopiesFrees) {
  Testing::ScratchFolder scratch;
  const std::string point = scratch.folder("tmpfs");
  EXPECT_CHILD_PASSES(Testing::inChild([&] {
    if (!Testing::enterPrivateMountNamespace() || !Testing::mountTmpfs(point)) return SharingTests::refused;
    return reportsWhatARemovalFrees(point);
  }));
}

}  // namespace
