// Finds the duplicate files below a folder and prints each group with the copy the keeper
// rule suggests keeping first. The demo's window on the duplicate finder.
//
//   KelvraFindDuplicates <folder> <home folder> [minimum bytes]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "diskscan/DiskScanner.h"
#include "diskscan/DuplicateFinder.h"

namespace {

const char* describe(const DiskScanKit::DuplicateFile::Sharing& sharing) {
  using Kind = DiskScanKit::DuplicateFile::Sharing::Kind;
  switch (sharing.kind()) {
    case Kind::unshared: return "own blocks";
    case Kind::hardLinked: return "hard-linked";
    case Kind::clone: return "clone";
    case Kind::partial: return "partly shared";
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <folder> <home folder> [minimum bytes]\n", argv[0]);
    return 2;
  }
  const std::string home = argv[2];
  const std::int64_t minimum = argc > 3 ? std::strtoll(argv[3], nullptr, 10) : 1;
  // A node per file (threshold 0), names kept: the candidates come from the tree.
  const DiskScanKit::ScanOptions options(
      {.fileNodeThreshold = 0, .skippedPaths = {}, .skippedNames = {}, .progressInterval = 1});
  const DiskScanKit::ScanResult scan = DiskScanKit::DiskScanner().scan(argv[1], options);
  const DiskScanKit::DuplicateFinder finder(minimum, 4096, DiskScanKit::DuplicateFinder::defaultWorkerCount(), home);
  const DiskScanKit::DuplicateReport report = finder.find(*scan.root, {}, {});
  std::printf("%lld candidate files, %zu groups, %lld bytes reclaimable\n",
              static_cast<long long>(report.filesExamined), report.groups.size(),
              static_cast<long long>(report.totalReclaimableBytes));
  for (const DiskScanKit::DuplicateGroup& group : report.groups) {
    std::printf("\ngroup %s  (%lld bytes each, removing the others frees %lld)\n", group.id().c_str(),
                static_cast<long long>(group.logicalSize()), static_cast<long long>(group.reclaimableBytes()));
    for (std::size_t i = 0; i < group.files().size(); ++i) {
      const DiskScanKit::DuplicateFile& file = group.files()[i];
      std::printf("  %s %s  [%s]\n", i == 0 ? "keep  " : "remove", file.path.c_str(), describe(file.sharing));
      for (const std::string& name : file.otherNames) std::printf("         also named %s\n", name.c_str());
    }
  }
  return 0;
}
