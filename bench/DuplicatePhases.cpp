// One duplicate search as the application runs it (scan, then the finder's search of the
// scanned tree; with --paths, the candidate walk's list of paths and the finder over it) and
// where its time goes: each phase from the start of the search. The groups of small
// files are settled between the end of sampling and the start of hashing (each member
// read again through every check); the report brings every group when hashing ends. Also the bytes the finder read (rchar of /proc/self/io), the peak
// resident memory after the scan, the walk and the search (VmHWM) and the resident memory
// as each phase begins (VmRSS), and, when a groups
// file is named, every group there: its names one per line, a blank line after. With
// --recheck, the report is then checked against the disk as before a removal, and the
// time that took and the files it read again are told.
//
//   DuplicatePhases [--paths] [--recheck] <folder> [groups file] [minimum bytes] [sample bytes]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "diskscan/DiskScanner.h"
#include "diskscan/DuplicateFinder.h"

int main(int argc, char** argv) {
  const auto option = [&](const char* name) {
    if (argc < 2 || std::string(argv[1]) != name) return false;
    argv[1] = argv[0];
    ++argv;
    --argc;
    return true;
  };
  const bool byPaths = option("--paths");
  const bool recheck = option("--recheck");
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s [--paths] [--recheck] <folder> [groups file] [minimum bytes] [sample bytes]\n",
                 argv[0]);
    return 2;
  }
  const auto bytesRead = [] {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
      if (key == "rchar:") return value;
    return 0LL;
  };
  const auto statusMiB = [](const char* wanted) {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
      if (key == wanted) {
        long long kib = 0;
        status >> kib;
        return static_cast<double>(kib) / 1024;
      }
      status.ignore(1 << 10, '\n');
    }
    return 0.0;
  };
  const auto peakMiB = [&] { return statusMiB("VmHWM:"); };
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  const std::int64_t minimum = argc > 3 ? std::strtoll(argv[3], nullptr, 10) : 1;
  const std::int64_t sample = argc > 4 ? std::strtoll(argv[4], nullptr, 10) : 4096;
  const std::string home = "/Users/nobody";

  // As the application scans for a search: the scan keeps its status of each file for it.
  DiskScanKit::ScanResult scan = DiskScanKit::DiskScanner().scan(
      argv[1], DiskScanKit::ScanOptions({.skippedPaths = {}, .skippedNames = {}, .keptForDuplicates = !byPaths}));
  std::printf("scan          %.3f s  (peak %.1f MiB)\n", seconds(), peakMiB());
  std::vector<std::string> paths;
  if (byPaths) {
    paths = DiskScanKit::DuplicateFinder::candidatePaths(*scan.root, minimum, home);
    std::printf("candidates    %.3f s  (%zu paths, peak %.1f MiB)\n", seconds(), paths.size(), peakMiB());
  }

  const DiskScanKit::DuplicateFinder finder(minimum, sample, DiskScanKit::DuplicateFinder::defaultWorkerCount(), home);
  using Phase = DiskScanKit::DuplicateScanProgress::Phase;
  const long long readBefore = bytesRead();
  std::optional<Phase> phase;
  std::optional<double> sampled;  // the end of sampling, when small files' groups begin to be settled
  const char* names[] = {"sizing", "sampling", "hashing"};
  const auto progress = [&](const DiskScanKit::DuplicateScanProgress& progress) {
        if (progress.phase == Phase::sampling && progress.filesDone == progress.filesTotal && !sampled)
          sampled = seconds();
        if (phase == progress.phase) return;
        phase = progress.phase;
        std::printf("%-13s %.3f s  (%lld files, %lld bytes; resident %.1f MiB, peak %.1f MiB)\n",
                    names[static_cast<int>(progress.phase)], seconds(), static_cast<long long>(progress.filesTotal),
                    static_cast<long long>(progress.bytesToHash), statusMiB("VmRSS:"), peakMiB());
  };
  const DiskScanKit::DuplicateReport report = byPaths ? finder.find(paths, std::string(argv[1]), progress, {})
                                   : scan.scannedFiles ? finder.find(*scan.root, std::move(*scan.scannedFiles), progress, {})
                                                       : finder.find(*scan.root, progress, {});
  std::printf("done          %.3f s  (%zu groups, %lld files examined, %lld unreadable, peak %.1f MiB)\n",
              seconds(), report.groups.size(), static_cast<long long>(report.filesExamined),
              static_cast<long long>(report.unreadable), peakMiB());
  if (sampled) std::printf("sampled       %.3f s  (small files' groups settled from here until hashing)\n", *sampled);
  std::printf("bytes read    %lld\n", bytesRead() - readBefore);
  if (recheck) {
    const double from = seconds();
    const DiskScanKit::DuplicateFinder::Recheck checked = finder.recheck(report, {});
    std::printf("recheck       %.3f s  (%zu groups, %zu read again, %zu dropped)\n", seconds() - from,
                checked.report.groups.size(), checked.reread.size(), checked.dropped.size());
  }
  if (argc > 2) {
    std::ofstream out(argv[2]);
    for (const DiskScanKit::DuplicateGroup& group : report.groups) {
      for (const DiskScanKit::DuplicateFile& file : group.files()) {
        out << file.path << '\n';
        for (const std::string& name : file.otherNames) out << name << '\n';
      }
      out << '\n';
    }
  }
  return 0;
}
