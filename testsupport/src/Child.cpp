#include "testsupport/Child.h"

#include <grp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>

namespace Testing {

int inChild(const std::function<int()>& body) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return 255;
  if (pid == 0) {
    // A child that hangs must not outlive a test that gave up on it: it would hold the
    // test runner's output pipe open until the runner's own limit.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(255);
    int status = 254;
    try {
      status = body();
    } catch (...) {
      status = 253;
    }
    ::_exit(status);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

std::vector<std::int64_t> numbersFromChild(std::size_t most, const std::function<std::vector<std::int64_t>()>& body) {
  // The count first, then the numbers.
  const std::size_t bytes = (most + 1) * sizeof(std::int64_t);
  void* shared = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return {};
  auto* slots = static_cast<std::int64_t*>(shared);
  const int status = inChild([&] {
    const std::vector<std::int64_t> numbers = body();
    if (numbers.size() > most) return 1;
    slots[0] = static_cast<std::int64_t>(numbers.size());
    std::memcpy(slots + 1, numbers.data(), numbers.size() * sizeof(std::int64_t));
    return 0;
  });
  std::vector<std::int64_t> numbers;
  if (status == 0) numbers.assign(slots + 1, slots + 1 + slots[0]);
  ::munmap(shared, bytes);
  return numbers;
}

int asUser(uid_t uid, gid_t gid, const std::function<int()>& body) {
  return inChild([&] {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
      return 252;
    return body();
  });
}

bool enterPrivateMountNamespace(std::string* why) {
  if (::unshare(CLONE_NEWNS) != 0) {
    if (why) *why = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    return false;
  }
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    if (why) *why = std::string("making / private: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool canUseMountNamespaces() {
  static const bool answer = inChild([] { return enterPrivateMountNamespace() ? 0 : 1; }) == 0;
  return answer;
}

bool canMakeUserNamespaces() {
  // Asked of a program of its own: a process forked from one with threads may make no user
  // namespace, and under ThreadSanitizer a forked child has a thread of the sanitizer's.
  static const bool answer = asUser(4242, 4242, [] {
                               ::execl("/usr/bin/unshare", "unshare", "--user", "--map-root-user", "--pid", "--fork",
                                       "/bin/true", static_cast<char*>(nullptr));
                               return 127;
                             }) == 0;
  return answer;
}

}  // namespace Testing
