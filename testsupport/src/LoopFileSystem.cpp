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
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int failure = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failure != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool mountReflinkXfs(const std::string& image, const std::string& point, std::string* why) {
  const auto refuse = [&](const char* reason) {
    if (why) *why = reason;
    return false;
  };
  if (::access("/usr/sbin/mkfs.xfs", X_OK) != 0 && ::access("/sbin/mkfs.xfs", X_OK) != 0)
    return refuse("mkfs.xfs is not installed (scripts/setup installs xfsprogs)");
  // 300 MB is the smallest XFS that mkfs.xfs makes; the image stays sparse.
  if (runProgram({"truncate", "-s", "320M", image}) != 0) return refuse("the image file could not be made");
  if (runProgram({"mkfs.xfs", "-f", "-q", "-m", "reflink=1", image}) != 0) return refuse("mkfs.xfs refused");
  if (!mountImage(image, point)) return refuse("mounting through a loop device is refused here");
  return true;
}

bool mountImage(const std::string& image, const std::string& point) {
  return runProgram({"mount", "-o", "loop", image, point}) == 0;
}

bool mountTmpfs(const std::string& point) {
  return ::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=16m") == 0;
}

bool reflinkCopy(const std::string& from, const std::string& to) {
  return runProgram({"cp", "--reflink=always", from, to}) == 0;
}

}  // namespace Testing
