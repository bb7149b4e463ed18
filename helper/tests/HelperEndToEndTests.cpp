// The real KelvraHelper over its real socket, in a private mount namespace whose
// /etc/passwd and /etc/group are fixtures, called by the test client programs.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/Date.h"
#include "testsupport/Child.h"
#include "testsupport/Scratch.h"
#include "testsupport/Watchdog.h"
#include "trash/PrivilegedTrash.h"

namespace {

constexpr uid_t alice = 501;  // an administrator with a home under /Users
constexpr uid_t bob = 502;    // not an administrator
constexpr uid_t guest = 201;  // an administrator, but the guest

const char* const passwdFixture =
    "root:x:0:0:root:/root:/bin/sh\n"
    "guest:x:201:201:Guest:/Users/Guest:/bin/sh\n"
    "alice:x:501:20:Alice:/Users/alice:/bin/sh\n"
    "bob:x:502:20:Bob:/Users/bob:/bin/sh\n";
const char* const groupFixture =
    "root:x:0:\n"
    "staff:x:20:\n"
    "admin:x:80:root,guest,alice\n"
    "guest:x:201:\n";

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string output;
};

int statusOf(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

// One world per test: fixtures mounted over the account files, copies of the programs in
// a root-owned folder every account can reach, a socket folder and a log file.
class World {
 public:
  explicit World(const Testing::ScratchFolder& scratch)
      : bin_(scratch.folder("bin")), log_(scratch / "helper.log") {
    ::chmod(scratch.path().c_str(), 0755);
    ::chmod(bin_.c_str(), 0755);
    const std::string passwd = scratch.write("passwd", passwdFixture);
    const std::string group = scratch.write("group", groupFixture);
    EXPECT_EQ(::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    EXPECT_EQ(::mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    helper_ = copy(KELVRA_HELPER_EXECUTABLE, "KelvraHelper");
    client_ = copy(KELVRA_TEST_CLIENT, "KelvraTestClient");
    // Socket paths are short (108 bytes): the helper and the clients use the default
    // folder /run/kelvra, on a tmpfs that only this namespace sees.
    EXPECT_EQ(::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
    ::unsetenv("KELVRA_XPC_FOLDER");
  }

  ~World() {
    if (helperPid_ > 0) ::kill(helperPid_, SIGKILL);
  }

  // Copies an executable into bin/ as `name` (root-owned, 0755).
  std::string copy(const std::string& from, const std::string& name) const {
    const std::string to = bin_ + "/" + name;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    ::chmod(to.c_str(), 0755);
    return to;
  }

  const std::string& client() const { return client_; }
  std::string socket() const { return "/run/kelvra/" + std::string(TrashKit::PrivilegedTrash::machService) + ".sock"; }

  // Starts the helper; `idle` empty keeps the default interval. `inherited` >= 0 is
  // handed over as a socket-activated listening socket.
  void startHelper(const std::string& idle, int inherited = -1) {
    helperPid_ = ::fork();
    if (helperPid_ == 0) {
      ::setenv("KELVRA_LOG_FILE", log_.c_str(), 1);
      if (!idle.empty()) ::setenv("KELVRA_HELPER_IDLE_SECONDS", idle.c_str(), 1);
      if (inherited >= 0) {
        if (inherited == 3) ::fcntl(3, F_SETFD, 0);  // dup2 onto itself would keep close-on-exec
        else ::dup2(inherited, 3);
        ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
        ::setenv("LISTEN_FDS", "1", 1);
      }
      ::execl(helper_.c_str(), helper_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (inherited >= 0) return;
    // A socket left by an earlier helper may still be there: wait until one listens.
    bool listening = false;
    for (int i = 0; i < 1000 && !(listening = someoneListens()); ++i) ::usleep(10000);
    EXPECT_TRUE(listening) << "the helper did not listen";
  }

  bool someoneListens() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket().c_str(), sizeof address.sun_path - 1);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
  }

  pid_t helperPid() const { return helperPid_; }

  // The helper's exit status, once it has ended; absent while it runs.
  std::optional<int> helperEnded() {
    int raw = 0;
    if (::waitpid(helperPid_, &raw, WNOHANG) != helperPid_) return std::nullopt;
    helperPid_ = -1;
    return statusOf(raw);
  }

  // Starts `program args...` as `user` with its output on a pipe; finish() collects it.
  struct Running {
    pid_t pid;
    int output;
  };
  Running start(uid_t user, const std::string& program, std::vector<std::string> args) const {
    int pipeFds[2];
    EXPECT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(pipeFds[1], STDOUT_FILENO);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(20, 20, 20) != 0 || ::setresuid(user, user, user) != 0)
        ::_exit(126);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(pipeFds[1]);
    return Running{pid, pipeFds[0]};
  }

  static Outcome finish(Running running) {
    Outcome outcome;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(running.output, buffer, sizeof buffer)) > 0) outcome.output.append(buffer, static_cast<size_t>(n));
    ::close(running.output);
    int raw = 0;
    ::waitpid(running.pid, &raw, 0);
    outcome.status = statusOf(raw);
    return outcome;
  }

  Outcome run(uid_t user, const std::string& program, std::vector<std::string> args) const {
    return finish(start(user, program, std::move(args)));
  }

  std::string log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string bin_, log_, helper_, client_;
  pid_t helperPid_ = -1;
};

// Runs `body` in a child inside a private mount namespace; its gtest failures become the
// child's exit status.
void inWorld(const std::function<void(World&)>& body, double watchdogSeconds = 60) {
  if (!Testing::canUseMountNamespaces()) GTEST_SKIP() << "mount namespaces are refused here";
  Testing::ScratchFolder scratch;
  const int status = Testing::inChild([&] {
    Testing::Watchdog watchdog(watchdogSeconds, "helper end-to-end test");
    std::string why;
    if (!Testing::enterPrivateMountNamespace(&why)) {
      std::fprintf(stderr, "%s\n", why.c_str());
      return 2;
    }
    {
      World world(scratch);
      if (!::testing::Test::HasFailure()) body(world);
    }
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(status, 0) << "see the child's failures above";
}

const std::string started = "info [com.kelvraworks.kelvra:helper] Kelvra's helper started\n";
std::string refused(uid_t user) {
  return "error [com.kelvraworks.kelvra:helper] Refused a connection from user " + std::to_string(user) + "\n";
}

TEST(HelperEndToEnd, AdministratorWithTheApplicationsCodeGetsTheVersion) {
  inWorld([](World& world) {
    world.startHelper("60");
    const Outcome outcome = world.run(alice, world.client(), {"version"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output, "1.0.45\n");
    EXPECT_EQ(world.log(), started);

    // The same through the general form of the client that later tests use.
    const Outcome call = world.run(alice, world.client(), {"call", "helperVersionWithReply:"});
    EXPECT_EQ(call.status, 0);
    EXPECT_NE(call.output.find("<string>1.0.45</string>"), std::string::npos) << call.output;
  });
}

TEST(HelperEndToEnd, RefusedCallersAreLoggedWithTheirUserId) {
  inWorld([](World& world) {
    world.startHelper("60");
    for (const uid_t user : {bob, uid_t{0}, guest}) {
      const Outcome outcome = world.run(user, world.client(), {"version"});
      EXPECT_EQ(outcome.status, 3) << user << ": " << outcome.output;
      EXPECT_NE(world.log().find(refused(user)), std::string::npos) << user << "\n" << world.log();
    }
  });
}

TEST(HelperEndToEnd, CallersNotRunningTheApplicationsCodeGetNoReply) {
  inWorld([](World& world) {
    world.startHelper("60");
    const std::string writableByOthers = world.copy(world.client(), "WritableByOthers");
    ::chmod(writableByOthers.c_str(), 0757);
    const std::string writableByGroup = world.copy(world.client(), "WritableByGroup");
    ::chmod(writableByGroup.c_str(), 0775);
    const std::string ownedByUser = world.copy(world.client(), "OwnedByAlice");
    ASSERT_EQ(::chown(ownedByUser.c_str(), alice, 20), 0);
    const std::pair<const char*, std::string> rows[] = {
        {"unstamped", world.copy(KELVRA_TEST_CLIENT_UNSTAMPED, "Unstamped")},
        {"another identifier", world.copy(KELVRA_TEST_CLIENT_OTHER, "OtherIdentity")},
        {"writable by others", writableByOthers},
        {"writable by its group", writableByGroup},
        {"owned by the caller", ownedByUser},
    };
    for (const auto& [what, program] : rows) {
      const Outcome outcome = world.run(alice, program, {"version"});
      EXPECT_EQ(outcome.status, 3) << what << ": " << outcome.output;
    }
    EXPECT_EQ(world.log(), started) << "turned away before the accept rules, so nothing is logged";
    EXPECT_EQ(world.run(alice, world.client(), {"version"}).output, "1.0.45\n");
  });
}

TEST(HelperEndToEnd, BadMessagesCloseOnlyTheirOwnConnection) {
  inWorld([](World& world) {
    world.startHelper("60");
    const auto holding = world.start(alice, world.client(), {"twice", "3"});
    for (const char* mode : {"garbage", "oversized", "unknown", "wrongtypes", "nul"}) {
      const Outcome outcome = world.run(alice, world.client(), {mode});
      EXPECT_EQ(outcome.status, 0) << mode << ": the helper did not close the connection";
    }
    EXPECT_EQ(world.run(alice, world.client(), {"version"}).output, "1.0.45\n");
    const Outcome held = World::finish(holding);
    EXPECT_EQ(held.status, 0);
    EXPECT_EQ(held.output, "1.0.45\n1.0.45\n") << "the open connection was served throughout";
    EXPECT_FALSE(world.helperEnded());
  });
}

// The helper's peak resident memory, in KiB.
long peakResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

TEST(HelperEndToEnd, AnExpansionBombIsRefusedWithTheHelpersMemoryFlat) {
  inWorld([](World& world) {
    world.startHelper("60");
    EXPECT_EQ(world.run(alice, world.client(), {"version"}).output, "1.0.45\n");
    const long before = peakResidentKiB(world.helperPid());
    EXPECT_EQ(world.run(alice, world.client(), {"bomb"}).status, 0) << "closed without a reply";
    EXPECT_EQ(world.run(alice, world.client(), {"version"}).output, "1.0.45\n");
    const long grown = peakResidentKiB(world.helperPid()) - before;
    std::fprintf(stderr, "the helper's peak memory grew by %ld KiB for a 12 KB list naming 16 GB\n", grown);
    EXPECT_LT(grown, 32 * 1024);
  });
}

TEST(HelperEndToEnd, ServesASocketHandedOverBySocketActivation) {
  inWorld([](World& world) {
    ASSERT_EQ(::mkdir((world.socket().substr(0, world.socket().rfind('/'))).c_str(), 0755), 0);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, world.socket().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::chmod(world.socket().c_str(), 0666);
    ASSERT_EQ(::listen(fd, 16), 0);
    world.startHelper("60", fd);
    ::close(fd);
    const Outcome outcome = world.run(alice, world.client(), {"version"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output, "1.0.45\n");
  });
}

// When exactly it ends is the idle exit's own test, on a virtual clock; here the real
// helper ends by itself, not before its interval, with status 0.
TEST(HelperEndToEnd, EndsByItselfWhenIdle) {
  inWorld([](World& world) {
    const double began = Platform::monotonicNow();
    world.startHelper("1.5");
    std::optional<int> status;
    while (!(status = world.helperEnded())) ::usleep(20000);
    EXPECT_EQ(*status, 0);
    EXPECT_GE(Platform::monotonicNow() - began, 1.5);
  });
}

}  // namespace
