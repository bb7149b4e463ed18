// The peer of the scanner's CPU benchmark: the least a parallel walker of a folder tree
// must do on Linux, and nothing more. Threads share one stack of folder paths; each
// folder is opened by its path, listed with getdents64 into a buffer of the scanner's
// default size, and every entry gets one statx with the flags and fields the scanner
// asks for. It sums allocated bytes and counts entries, and builds no tree. Not a test.
//
//   BareWalker DEST [--threads N]
//
// Prints: bytes, files, folders, seconds of the walk itself (the scanner's ScanTree
// prints the same line, so scan_vs_walker.py can check that both found the same).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t bufferSize = 131072;
constexpr unsigned statxMask = STATX_TYPE | STATX_INO | STATX_NLINK | STATX_BLOCKS | STATX_MTIME;

struct Walk {
  std::uint64_t rootDevice = 0;
  std::mutex lock;
  std::condition_variable work;
  std::vector<std::string> pending;
  int active = 0;
  std::atomic<std::int64_t> bytes{0}, files{0}, folders{0};

  bool take(std::string& folder) {
    std::unique_lock hold(lock);
    for (;;) {
      if (!pending.empty()) {
        folder = std::move(pending.back());
        pending.pop_back();
        ++active;
        return true;
      }
      if (active == 0) {
        work.notify_all();
        return false;
      }
      work.wait(hold);
    }
  }

  void finish(std::vector<std::string>& found) {
    std::lock_guard hold(lock);
    for (std::string& path : found) pending.push_back(std::move(path));
    found.clear();
    --active;
    work.notify_all();
  }

  void read(const std::string& folder, char* buffer, std::vector<std::string>& found, std::int64_t& ownBytes,
            std::int64_t& ownFiles) const {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    for (;;) {
      const ssize_t filled = ::getdents64(fd, buffer, bufferSize);
      if (filled <= 0) break;
      for (ssize_t at = 0; at < filled;) {
        std::uint16_t length;
        std::memcpy(&length, buffer + at + 16, sizeof length);
        const char* name = buffer + at + 19;
        at += length;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        struct statx status;
        if (::statx(fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, statxMask, &status) != 0) continue;
        const std::uint64_t device = makedev(status.stx_dev_major, status.stx_dev_minor);
        if (S_ISDIR(status.stx_mode)) {
          if (device == rootDevice && !(status.stx_attributes & STATX_ATTR_MOUNT_ROOT))
            found.push_back(folder + "/" + name);
        } else if (device == rootDevice) {
          ownBytes += static_cast<std::int64_t>(status.stx_blocks) * 512;
          ++ownFiles;
        }
      }
    }
    ::close(fd);
  }

  void worker() {
    std::vector<char> buffer(bufferSize);
    std::vector<std::string> found;
    std::string folder;
    std::int64_t ownBytes = 0, ownFiles = 0, ownFolders = 0;
    while (take(folder)) {
      read(folder, buffer.data(), found, ownBytes, ownFiles);
      ++ownFolders;
      finish(found);
    }
    bytes += ownBytes;
    files += ownFiles;
    folders += ownFolders;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DEST [--threads N]\n", argv[0]);
    return 2;
  }
  int threads = 8;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      threads = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  struct stat root;
  if (::stat(argv[1], &root) != 0 || !S_ISDIR(root.st_mode)) {
    std::fprintf(stderr, "%s is not a folder\n", argv[1]);
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  Walk walk;
  walk.rootDevice = root.st_dev;
  walk.pending.emplace_back(argv[1]);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&walk] { walk.worker(); });
  for (std::thread& thread : pool) thread.join();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("bytes %lld files %lld folders %lld linksSkipped 0 scan %.3f s\n",
              static_cast<long long>(walk.bytes.load()), static_cast<long long>(walk.files.load()),
              static_cast<long long>(walk.folders.load()), took.count());
  return 0;
}
