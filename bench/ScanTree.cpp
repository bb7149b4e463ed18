// Scans one folder once and prints what it found, so that a whole run (wall time, peak
// memory) can be measured from outside next to other tools. Not a test.
//
//   ScanTree DEST [--workers N] [--threshold BYTES] [--no-names] [--buffer BYTES] [--kept-live]
//
// --kept-live scans as for a tree that will be kept live (ScanOptions::keptLive).
//
// Prints: bytes, files, folders, hard links skipped, seconds of the scan itself.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "diskscan/DiskScanner.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DEST [--workers N] [--threshold BYTES] [--no-names] [--buffer BYTES] [--kept-live]\n",
                 argv[0]);
    return 2;
  }
  DiskScanKit::ScanOptions options({});
  for (int i = 2; i < argc; ++i) {
    const std::string flag = argv[i];
    const bool hasValue = i + 1 < argc;
    if (flag == "--workers" && hasValue) options.workerCount = std::atoll(argv[++i]);
    else if (flag == "--threshold" && hasValue) options.fileNodeThreshold = std::atoll(argv[++i]);
    else if (flag == "--buffer" && hasValue) options.bufferSize = std::atoll(argv[++i]);
    else if (flag == "--no-names") options.retainFileNames = false;
    else if (flag == "--kept-live") options.keptLive = true;
    else {
      std::fprintf(stderr, "unknown argument %s\n", flag.c_str());
      return 2;
    }
  }
  try {
    const DiskScanKit::ScanResult result = DiskScanKit::DiskScanner().scan(argv[1], options);
    std::printf("bytes %lld files %lld folders %lld linksSkipped %lld scan %.3f s\n",
                static_cast<long long>(result.bytes), static_cast<long long>(result.files),
                static_cast<long long>(result.directories), static_cast<long long>(result.hardLinksSkipped),
                result.duration);
    std::fflush(stdout);
    // The tree is left to the process's end, as a caller that exits would leave it.
    std::_Exit(0);
  } catch (const DiskScanKit::DiskScanError& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
