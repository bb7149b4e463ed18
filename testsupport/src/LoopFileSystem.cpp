/*
 * Builds and mounts file systems by running the system's own programs and judging them by exit
 * status alone. The XFS, btrfs and listed disk volumes all pass through one helper, which makes
 * the image, formats it and mounts it, stopping at the first step that fails; tmpfs needs no image
 * and goes straight to mount(2). The spawned programs inherit the caller's mount namespace, so the
 * caller must have entered a private one before. Nothing here unmounts or deletes an image.
 */
#include "testsupport/LoopFileSystem.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Testing {

int runProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // These pointers borrow the strings of `argv`, which outlive the spawn; the null added after
  // them ends the list for posix_spawnp.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawnp returns the error number itself, so the result is compared with 0 and not with
  // -1.
  const int failure = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failure != 0) return -1;
  int status = 0;
  // A signal caught while waiting only interrupts the wait, so it is tried again; giving up would
  // leave the child unreaped.
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// A file system made by `mkfs` (its program name first) in a fresh sparse image of `size`
// and mounted with the loop `options`; false with the reason in `why`.
bool makeAndMount(const std::vector<std::string>& mkfs, const char* package, const char* size,
                  const std::string& options, const std::string& image, const std::string& point, std::string* why) {
  const auto refuse = [&](const std::string& reason) {
    if (why) *why = reason;
    return false;
  };
  if (::access(("/usr/sbin/" + mkfs[0]).c_str(), X_OK) != 0 && ::access(("/sbin/" + mkfs[0]).c_str(), X_OK) != 0)
    return refuse(mkfs[0] + " is not installed (scripts/setup installs " + package + ")");
  // truncate sets the length without writing data, which keeps the image sparse: 320M takes almost
  // no room until mkfs writes to it.
  if (runProgram({"truncate", "-s", size, image}) != 0) return refuse("the image file could not be made");
  std::vector<std::string> make = mkfs;
  make.push_back(image);
  if (runProgram(make) != 0) return refuse(mkfs[0] + " refused");
  // The "loop" option is handled by the mount program, which finds a free loop device and attaches
  // the image; mount(2) knows no such option.
  if (runProgram({"mount", "-o", options, image, point}) != 0)
    return refuse("mounting through a loop device is refused here");
  return true;
}

}  // namespace

bool mountReflinkXfs(const std::string& image, const std::string& point, std::string* why) {
  // 300 MB is the smallest XFS that mkfs.xfs makes; the image stays sparse.
  return makeAndMount({"mkfs.xfs", "-f", "-q", "-m", "reflink=1"}, "xfsprogs", "320M", "loop", image, point, why);
}

bool mountCompressedBtrfs(const std::string& image, const std::string& point, std::string* why) {
  // With compress-force btrfs also tries data that plain `compress` would give up on after a poor
  // start.
  return makeAndMount({"mkfs.btrfs", "-f", "-q"}, "btrfs-progs", "256M", "loop,compress-force=zlib", image, point,
                      why);
}

const std::vector<VolumeKind>& volumeKinds() {
  static const std::vector<VolumeKind> kinds = {
      {"ext4", {"mkfs.ext4", "-F", "-q"}, "e2fsprogs", "64M"},
      {"ext4 with 128-byte inodes", {"mkfs.ext4", "-F", "-q", "-I", "128"}, "e2fsprogs", "64M"},
      {"ext3 with 128-byte inodes", {"mkfs.ext3", "-F", "-q", "-I", "128"}, "e2fsprogs", "64M"},
      {"ext2 with 128-byte inodes", {"mkfs.ext2", "-F", "-q", "-I", "128"}, "e2fsprogs", "64M"},
      {"XFS", {"mkfs.xfs", "-f", "-q"}, "xfsprogs", "320M"},
      {"btrfs", {"mkfs.btrfs", "-f", "-q"}, "btrfs-progs", "256M"},
      {"tmpfs", {}, "", ""},
  };
  return kinds;
}

bool mountVolume(const VolumeKind& kind, const std::string& image, const std::string& point, std::string* why) {
  // An empty `mkfs` marks the tmpfs kind; `image` is then ignored and no file is made.
  if (kind.mkfs.empty()) {
    if (mountTmpfs(point)) return true;
    if (why) *why = "mounting a tmpfs is refused here";
    return false;
  }
  return makeAndMount(kind.mkfs, kind.package.c_str(), kind.size.c_str(), "loop", image, point, why);
}

bool mountImage(const std::string& image, const std::string& point) {
  return runProgram({"mount", "-o", "loop", image, point}) == 0;
}

bool mountTmpfs(const std::string& point) {
  return ::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=16m") == 0;
}

bool reflinkCopy(const std::string& from, const std::string& to) {
  // With "always" cp fails where blocks can't be shared instead of falling back to a plain copy,
  // so exit status 0 proves the sharing.
  return runProgram({"cp", "--reflink=always", from, to}) == 0;
}

}  // namespace Testing
