// The recheck of an unchanged duplicate report next to the search that made it: a corpus
// of many small groups (pairs of equal files, each pair with contents of its own), then
// rounds of search and recheck, interleaved, on a warm cache. The recheck looks at every
// file again but reads none, so it should take no longer than the search.
//
//   DuplicateRecheckBench <folder outside /tmp> [groups (40000)] [rounds (5)]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "diskscan/DuplicateFinder.h"

namespace {

constexpr int filesPerFolder = 1000;

bool writeFile(const std::string& path, const std::string& data) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  ::close(fd);
  return written;
}

// Pair p: two files of 1,000 to 4,999 bytes whose contents no other pair has.
std::vector<std::string> makeCorpus(const std::string& folder, long groups) {
  std::vector<std::string> paths;
  ::mkdir(folder.c_str(), 0755);
  for (long p = 0; p < groups; ++p) {
    const std::string sub = folder + "/d" + std::to_string(2 * p / filesPerFolder);
    if ((2 * p) % filesPerFolder == 0) ::mkdir(sub.c_str(), 0755);
    std::string data(1000 + p % 4000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((p * 131 + i * (p % 251 + 1)) & 0xff);
    data.replace(0, 12, std::to_string(1'000'000'000'000 + p));
    for (const char* copy : {"a", "b"}) {
      const std::string path = sub + "/" + std::to_string(p) + copy;
      struct stat info {};
      if (::lstat(path.c_str(), &info) != 0 && !writeFile(path, data)) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
      }
      paths.push_back(path);
    }
  }
  return paths;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder outside /tmp> [groups] [rounds]\n", argv[0]);
    return 2;
  }
  const long groups = argc > 2 ? std::atol(argv[2]) : 40000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  const std::vector<std::string> paths = makeCorpus(argv[1], groups);
  DiskScanKit::DuplicateFinder finder(1, 4096, DiskScanKit::DuplicateFinder::defaultWorkerCount(), "/Users/nobody");
  using Clock = std::chrono::steady_clock;
  const auto since = [](Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); };
  std::vector<double> searches, rechecks;
  finder.find(paths, {}, {}, {});  // warms the cache for both
  for (int round = 0; round < rounds; ++round) {
    Clock::time_point start = Clock::now();
    const DiskScanKit::DuplicateReport report = finder.find(paths, {}, {}, {});
    searches.push_back(since(start));
    start = Clock::now();
    const DiskScanKit::DuplicateFinder::Recheck recheck = finder.recheck(report, {});
    rechecks.push_back(since(start));
    if (report.groups.size() != static_cast<std::size_t>(groups) || recheck.report.groups.size() != report.groups.size() ||
        !recheck.reread.empty()) {
      std::fprintf(stderr, "unexpected: %zu groups found, %zu after the recheck, %zu reread\n", report.groups.size(),
                   recheck.report.groups.size(), recheck.reread.size());
      return 1;
    }
  }
  const double search = median(searches), again = median(rechecks);
  std::printf("%ld groups, %d rounds: search median %.3f s, recheck median %.3f s, recheck / search %.2f\n", groups,
              rounds, search, again, again / search);
  return 0;
}
