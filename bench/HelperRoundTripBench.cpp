// Version round trips per second against the real KelvraHelper, each on a fresh
// connection (connect, peer checks on both sides, accept rules, one call, close), with 1
// and with 8 clients at once. Runs as root: in a private mount namespace it enters the
// tests' small system with one administrator (501), starts the helper there, and runs the
// clients as that administrator. This program is stamped as the application.
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/Date.h"
#include "platform/Xpc.h"
#include "testsupport/Child.h"
#include "testsupport/Scratch.h"
#include "testsupport/SmallSystem.h"
#include "trash/PrivilegedTrash.h"

namespace {
namespace PrivilegedTrash = TrashKit::PrivilegedTrash;

constexpr double secondsPerRun = 3.0;

// Round trips one client process completes in `secondsPerRun`, or -1 when it completed
// none. A call on a connection that the helper closed unanswered is made again: with
// eight clients, a new connection may find the user's eight taken while the helper still
// counts connections that the clients closed.
long clientLoop() {
  const auto requirement = Platform::CodeSigning::Requirement::parse(PrivilegedTrash::helperRequirement);
  const auto protocol = PrivilegedTrash::interface();
  const Platform::Xpc::Message version{std::string(PrivilegedTrash::Selector::helperVersion), {}};
  const double end = Platform::monotonicNow() + secondsPerRun;
  long count = 0;
  while (Platform::monotonicNow() < end) {
    auto opened = Platform::Xpc::ClientConnection::open(PrivilegedTrash::machService, requirement);
    if (opened && opened->call(protocol, version, 5)) ++count;
  }
  return count > 0 ? count : -1;
}

double roundTripsPerSecond(int clients) {
  std::vector<std::pair<pid_t, int>> running;
  for (int i = 0; i < clients; ++i) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(20, 20, 20) != 0 || ::setresuid(501, 501, 501) != 0) ::_exit(1);
      const long count = clientLoop();
      [[maybe_unused]] const ssize_t n = ::write(fds[1], &count, sizeof count);
      ::_exit(0);
    }
    ::close(fds[1]);
    running.emplace_back(pid, fds[0]);
  }
  long total = 0;
  for (const auto& [pid, fd] : running) {
    long count = -1;
    if (::read(fd, &count, sizeof count) != sizeof count || count < 0) total = -1;
    if (total >= 0) total += count;
    ::close(fd);
    ::waitpid(pid, nullptr, 0);
  }
  return total < 0 ? -1 : static_cast<double>(total) / secondsPerRun;
}

}  // namespace

int main() {
  Testing::ScratchFolder scratch;
  const std::string root = scratch.folder("root");
  const int status = Testing::inChild([&] {
    if (!Testing::enterPrivateMountNamespace() ||
        !Testing::enterSmallSystem(root, {{"alice", 501, true}}, {KELVRA_HELPER_EXECUTABLE}, nullptr))
      return 3;
    ::unsetenv("KELVRA_XPC_FOLDER");
    const pid_t helper = ::fork();
    if (helper == 0) {
      ::setenv("KELVRA_HELPER_IDLE_SECONDS", "600", 1);
      ::setenv("KELVRA_LOG_FILE", "/dev/null", 1);
      ::execl("/kelvra/KelvraHelper", "KelvraHelper", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::usleep(300000);
    int failed = 0;
    for (const int clients : {1, 8}) {
      const double rate = roundTripsPerSecond(clients);
      std::printf("version round trips on fresh connections, %d client%s at once: %.0f per second\n", clients,
                  clients == 1 ? "" : "s", rate);
      std::fflush(stdout);
      if (rate < 0) failed = 1;
    }
    ::kill(helper, SIGKILL);
    ::waitpid(helper, nullptr, 0);
    return failed;
  });
  return status;
}
