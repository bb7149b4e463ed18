// Storage facts of every regular file below a folder (FileStorage, as the application
// asks them one file at a time) and the removal estimate of the first N of them
// (StorageSharing). Prints rates and the estimate; bench/sharing_vs_du.sh runs it next
// to du -s -B1 on ext4 and on a reflink XFS.
//
//   SharingBench <folder> <files to remove> [file list out]
#include <fts.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "diskscan/FileStorage.h"
#include "diskscan/StorageSharing.h"
#include "platform/Mounts.h"

namespace {

struct Listed {
  std::string path;
  std::int64_t allocated;
  std::int32_t device;
};

std::vector<Listed> regularFiles(const std::string& folder) {
  std::vector<Listed> files;
  char* roots[] = {const_cast<char*>(folder.c_str()), nullptr};
  FTS* tree = ::fts_open(roots, FTS_PHYSICAL | FTS_NOCHDIR, nullptr);
  while (FTSENT* entry = tree ? ::fts_read(tree) : nullptr)
    if (entry->fts_info == FTS_F)
      files.push_back({entry->fts_path, static_cast<std::int64_t>(entry->fts_statp->st_blocks) * 512,
                       Platform::Mounts::deviceNumber(entry->fts_statp->st_dev)});
  if (tree) ::fts_close(tree);
  return files;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <folder> <files to remove> [file list out]\n", argv[0]);
    return 2;
  }
  const std::vector<Listed> files = regularFiles(argv[1]);
  const std::size_t removing = std::min<std::size_t>(std::strtoull(argv[2], nullptr, 10), files.size());

  auto start = std::chrono::steady_clock::now();
  std::int64_t freesAlone = 0, clones = 0;
  for (const Listed& file : files) {
    const DiskScanKit::FileStorage storage = DiskScanKit::FileStorage::read(file.path, file.allocated, file.device);
    freesAlone += storage.freesAlone;
    clones += storage.clone ? 1 : 0;
  }
  const double factsSeconds = secondsSince(start);

  std::vector<DiskScanKit::StorageSharing::Item> items;
  for (std::size_t i = 0; i < removing; ++i) items.push_back({files[i].path, false, files[i].allocated});
  const auto mounts = DiskScanKit::StorageSharing::Mount::current();
  start = std::chrono::steady_clock::now();
  const auto removal = DiskScanKit::StorageSharing::removal(items, 1 << 30, 3600, Platform::wallNow, mounts, {});
  const double removalSeconds = secondsSince(start);

  if (argc > 3) {
    std::ofstream list(argv[3], std::ios::binary);
    for (const auto& item : items) list << item.path << '\0';
  }
  std::printf("files %zu  facts %.3f s  %.0f facts/s  freesAlone %lld  clones %lld\n", files.size(), factsSeconds,
              files.size() / factsSeconds, static_cast<long long>(freesAlone), static_cast<long long>(clones));
  std::printf("removal of %zu files %.3f s  bytes %lld  shared %lld  held %lld\n", removing, removalSeconds,
              static_cast<long long>(removal.bytes), static_cast<long long>(removal.sharedItems),
              static_cast<long long>(removal.heldItems));
  return 0;
}
