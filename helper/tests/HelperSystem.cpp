/*
 * Forks the helper and its client programs inside a small private system and turns how they end
 * into values the tests can check. A test body runs in a child process set up by `inHelperSystem`,
 * which hands it the object that owns the helper process. Clients are started under another
 * account with pipes on their input and output, can be read line by line while they run, and are
 * then finished to collect their remaining output and status. The log file is shared state: the
 * helper's start is recognized by reading it.
 */
#include "HelperSystem.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "testsupport/Child.h"
#include "testsupport/Scratch.h"
#include "testsupport/Watchdog.h"
#include "trash/PrivilegedTrash.h"

namespace HelperTesting {
namespace {

// A client that exits with 3 gives 3; one killed by SIGKILL (9) gives 128 + 9 = 137.
int statusOf(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

// The helper logs that it started once it listens. (A probe that connected would be a
// caller refused, and logged as one.)
bool helperStarted() {
  return HelperSystem::log().find("Kelvra's helper started\n") != std::string::npos;
}

}  // namespace

std::string helperSocket() {
  return "/run/kelvra/" + std::string(TrashKit::PrivilegedTrash::machService) + ".sock";
}

HelperSystem::~HelperSystem() {
  if (helper_ > 0) {
    ::kill(helper_, SIGKILL);
    ::waitpid(helper_, nullptr, 0);
  }
}

void HelperSystem::startHelper(const std::string& idle, int inherited, const std::vector<std::string>& environment) {
  helper_ = ::fork();
  if (helper_ == 0) {
    ::setenv("KELVRA_LOG_FILE", helperLog, 1);
    if (!idle.empty()) ::setenv("KELVRA_HELPER_IDLE_SECONDS", idle.c_str(), 1);
    // `putenv` keeps the pointer, not a copy, so the strings must last until the exec; the child's
    // own copy of `environment` does.
    for (const std::string& setting : environment) ::putenv(const_cast<char*>(setting.c_str()));
    // Socket activation passes its first descriptor as number 3, and LISTEN_PID must name the
    // receiving process, so it is set after the fork; the exec keeps that pid.
    if (inherited >= 0) {
      if (inherited == 3) ::fcntl(3, F_SETFD, 0);  // dup2 onto itself would keep close-on-exec
      else ::dup2(inherited, 3);
      ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
      ::setenv("LISTEN_FDS", "1", 1);
    }
    ::execl("/kelvra/KelvraHelper", "KelvraHelper", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // A socket handed over already listens, so early clients wait in its backlog and there is no
  // start to wait for.
  if (inherited >= 0) return;
  bool listening = false;
  // At most 3000 sleeps of 10 ms, about 30 seconds.
  for (int i = 0; i < 3000 && !(listening = helperStarted()); ++i) ::usleep(10000);
  EXPECT_TRUE(listening) << "the helper did not start";
}

std::optional<int> HelperSystem::helperEnded() {
  int raw = 0;
  if (::waitpid(helper_, &raw, WNOHANG) != helper_) return std::nullopt;
  // The process is reaped and its pid may be reused, so the destructor must no longer signal it.
  helper_ = -1;
  return statusOf(raw);
}

Running HelperSystem::start(uid_t user, const std::string& program, std::vector<std::string> args,
                            const std::function<void()>& beforeExec) {
  const std::string path = program.find('/') == std::string::npos ? "/kelvra/" + program : program;
  int output[2], input[2];
  EXPECT_EQ(::pipe2(output, O_CLOEXEC), 0);
  // Close-on-exec keeps these ends out of programs started later, where a stray copy of the write
  // end would hold back end of file; the `dup2` copies in the child survive its exec.
  EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(output[1], STDOUT_FILENO);
    ::dup2(input[0], STDIN_FILENO);
    // The user changes last, since giving up root also gives up the right to change groups.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(staff, staff, staff) != 0 || ::setresuid(user, user, user) != 0)
      ::_exit(126);
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (beforeExec) beforeExec();
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(output[1]);
  ::close(input[0]);
  return {pid, output[0], input[1]};
}

std::string HelperSystem::readLine(const Running& running) {
  std::string line;
  // Read byte by byte, so that what follows the newline stays in the pipe for the next `readLine`
  // or `finish`.
  char c;
  while (::read(running.output, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

Outcome HelperSystem::finish(Running running) {
  ::close(running.input);
  Outcome outcome;
  char buffer[4096];
  // Drained before the wait: a program blocked on a full pipe would never exit.
  for (ssize_t n; (n = ::read(running.output, buffer, sizeof buffer)) > 0;)
    outcome.output.append(buffer, static_cast<size_t>(n));
  ::close(running.output);
  int raw = 0;
  ::waitpid(running.pid, &raw, 0);
  outcome.status = statusOf(raw);
  return outcome;
}

Outcome HelperSystem::run(uid_t user, const std::string& program, std::vector<std::string> args) {
  return finish(start(user, program, std::move(args)));
}

std::string HelperSystem::log() { return read(helperLog); }

void write(const std::string& path, const std::string& contents, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
  ::chmod(path.c_str(), mode);
}

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void inHelperSystem(const std::vector<std::string>& programs, const std::function<void(HelperSystem&)>& body,
                    double watchdogSeconds) {
  if (!Testing::canUseMountNamespaces()) GTEST_SKIP() << "mount namespaces are refused here";
  Testing::ScratchFolder scratch;
  const std::string root = scratch.folder("root");
  const int status = Testing::inChild([&] {
    Testing::Watchdog watchdog(watchdogSeconds, "helper end-to-end test");
    std::string why;
    if (!Testing::enterPrivateMountNamespace(&why) ||
        !Testing::enterSmallSystem(root, Testing::fixtureAccounts(), programs, &why)) {
      std::fprintf(stderr, "%s\n", why.c_str());
      return 2;
    }
    ::unsetenv("KELVRA_XPC_FOLDER");  // the default /run/kelvra, on the system's own /run
    {
      // This scope ends the helper before the child reports its result.
      HelperSystem system;
      body(system);
    }
    // Failures recorded in the child stay in its memory, so only this status tells the parent: 1
    // for a failed test, 2 above for a system that could not be set up.
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(status, 0) << "see the child's failures above";
}

}  // namespace HelperTesting
