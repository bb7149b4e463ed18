// The real KelvraHelper over its real socket in the small system, called by the test
// client programs as the fixture accounts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "HelperSystem.h"
#include "platform/Date.h"
#include "platform/XpcMessage.h"
#include "testsupport/Child.h"
#include "testsupport/Frames.h"
#include "testsupport/Sanitizers.h"
#include "trash/PrivilegedTrash.h"

namespace {

using namespace HelperTesting;

const std::vector<std::string> programs = {KELVRA_HELPER_EXECUTABLE, KELVRA_TEST_CLIENT, KELVRA_TEST_CLIENT_UNSTAMPED,
                                           KELVRA_TEST_CLIENT_OTHER};
const std::string client = "KelvraTestClient";

// `watchdogSeconds` ends a hang; a test that does much at once on a busy machine needs more.
void inSystem(const std::function<void(HelperSystem&)>& body, double watchdogSeconds = 60) {
  inHelperSystem(programs, body, watchdogSeconds);
}

// Copies a program of /kelvra to another name there (root-owned, 0755).
std::string copy(const std::string& name, const std::string& to) {
  std::filesystem::copy_file("/kelvra/" + name, "/kelvra/" + to);
  ::chmod(("/kelvra/" + to).c_str(), 0755);
  return "/kelvra/" + to;
}

const std::string started = "info [com.kelvraworks.kelvra:helper] Kelvra's helper started\n";
std::string refused(uid_t user) {
  return "error [com.kelvraworks.kelvra:helper] Refused a connection from user " + std::to_string(user) + "\n";
}

TEST(HelperEndToEnd, AdministratorWithTheApplicationsCodeGetsTheVersion) {
  inSystem([](HelperSystem& system) {
    system.startHelper();
    const Outcome outcome = HelperSystem::run(alice, client, {"version"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output, "1.0.45\n");
    EXPECT_EQ(HelperSystem::log(), started);

    // The same through the general form of the client that later tests use.
    const Outcome call = HelperSystem::run(alice, client, {"call", "helperVersionWithReply:"});
    EXPECT_EQ(call.status, 0);
    EXPECT_NE(call.output.find("<string>1.0.45</string>"), std::string::npos) << call.output;
  });
}

TEST(HelperEndToEnd, RefusedCallersAreLoggedWithTheirUserId) {
  inSystem([](HelperSystem& system) {
    system.startHelper();
    for (const uid_t user : {bob, uid_t{0}, guest}) {
      const Outcome outcome = HelperSystem::run(user, client, {"version"});
      EXPECT_EQ(outcome.status, 3) << user << ": " << outcome.output;
      EXPECT_NE(HelperSystem::log().find(refused(user)), std::string::npos) << user << "\n" << HelperSystem::log();
    }
  });
}

TEST(HelperEndToEnd, CallersNotRunningTheApplicationsCodeGetNoReply) {
  inSystem([](HelperSystem& system) {
    system.startHelper();
    const std::string writableByOthers = copy(client, "WritableByOthers");
    ::chmod(writableByOthers.c_str(), 0757);
    const std::string writableByGroup = copy(client, "WritableByGroup");
    ::chmod(writableByGroup.c_str(), 0775);
    const std::string ownedByUser = copy(client, "OwnedByAlice");
    ASSERT_EQ(::chown(ownedByUser.c_str(), alice, staff), 0);
    const std::pair<const char*, std::string> rows[] = {
        {"unstamped", "KelvraTestClientUnstamped"},
        {"another identifier", "KelvraTestClientOtherIdentity"},
        {"writable by others", writableByOthers},
        {"writable by its group", writableByGroup},
        {"owned by the caller", ownedByUser},
    };
    std::string refusals;
    for (const auto& [what, program] : rows) {
      const Outcome outcome = HelperSystem::run(alice, program, {"version"});
      EXPECT_EQ(outcome.status, 3) << what << ": " << outcome.output;
      refusals += refused(alice);
    }
    EXPECT_EQ(HelperSystem::log(), started + refusals) << "turned away at the identity check, and logged as such";
    EXPECT_EQ(HelperSystem::run(alice, client, {"version"}).output, "1.0.45\n");
  });
}

TEST(HelperEndToEnd, BadMessagesCloseOnlyTheirOwnConnection) {
  inSystem([](HelperSystem& system) {
    system.startHelper();
    const auto holding = HelperSystem::start(alice, client, {"twice", "3"});
    for (const char* mode : {"garbage", "oversized", "unknown", "wrongtypes", "nul"}) {
      const Outcome outcome = HelperSystem::run(alice, client, {mode});
      EXPECT_EQ(outcome.status, 0) << mode << ": the helper did not close the connection";
    }
    EXPECT_EQ(HelperSystem::run(alice, client, {"version"}).output, "1.0.45\n");
    const Outcome held = HelperSystem::finish(holding);
    EXPECT_EQ(held.status, 0);
    EXPECT_EQ(held.output, "1.0.45\n1.0.45\n") << "the open connection was served throughout";
    EXPECT_FALSE(system.helperEnded());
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
  inSystem([](HelperSystem& system) {
    system.startHelper();
    EXPECT_EQ(HelperSystem::run(alice, client, {"version"}).output, "1.0.45\n");
    const long before = peakResidentKiB(system.helperPid());
    EXPECT_EQ(HelperSystem::run(alice, client, {"bomb"}).status, 0) << "closed without a reply";
    EXPECT_EQ(HelperSystem::run(alice, client, {"version"}).output, "1.0.45\n");
    const long grown = peakResidentKiB(system.helperPid()) - before;
    std::fprintf(stderr, "the helper's peak memory grew by %ld KiB for a 12 KB list naming 16 GB\n", grown);
    EXPECT_LT(grown, 32 * 1024);
  });
}

TEST(HelperEndToEnd, EightCostlyCallsAtOnceShareOneBudgetWhileOthersAreServed) {
  inSystem([](HelperSystem& system) {
    // A second administrator, whose call goes on while Alice's costly calls go off.
    auto accounts = Testing::fixtureAccounts();
    accounts.push_back({"carol", 503, true});
    ASSERT_TRUE(Testing::writeAccountFiles(accounts));
    // Under AddressSanitizer freed memory waits in a quarantine before it is used again;
    // kept small, the helper's peak is its own.
    system.startHelper("60", -1, {"ASAN_OPTIONS=quarantine_size_mb=4"});
    EXPECT_EQ(HelperSystem::run(alice, client, {"version"}).output, "1.0.45\n");

    // Lists of 4 MB whose own decoding budget is the full 256 MiB each, and calls of
    // 300,000 items (3 MB) whose answers would take about as much.
    const struct {
      std::vector<std::string> call;
      int status;  // what each of Alice's clients answers: 0 closed unanswered, 3 closed without a reply
    } rows[] = {{{"bomb", "4000000"}, 0}, {{"refusals", "300000"}, 3}};
    for (const auto& row : rows) {
      std::ofstream("/proc/" + std::to_string(system.helperPid()) + "/clear_refs") << "5";  // the peak starts again
      const long before = peakResidentKiB(system.helperPid());
      // Eight connections of Alice's (all she may hold) and one of Carol's, all accepted,
      // then let go at once.
      std::vector<Running> waiting;
      std::vector<std::string> args = {"held"};
      args.insert(args.end(), row.call.begin(), row.call.end());
      for (int i = 0; i < 8; ++i) waiting.push_back(HelperSystem::start(alice, client, args));
      waiting.push_back(HelperSystem::start(503, client, {"held", "version"}));
      for (const Running& running : waiting) ASSERT_EQ(HelperSystem::readLine(running), "accepted");
      for (const Running& running : waiting) ASSERT_EQ(::write(running.input, "\n", 1), 1);
      for (int i = 0; i < 8; ++i)
        EXPECT_EQ(HelperSystem::finish(waiting[i]).status, row.status) << row.call[0] << " " << i;
      EXPECT_EQ(HelperSystem::finish(waiting[8]).output, "1.0.45\n") << "Carol was served meanwhile";

      const long grown = peakResidentKiB(system.helperPid()) - before;
      std::fprintf(stderr, "the helper's peak memory grew by %ld KiB for eight %s calls at once\n", grown,
                   row.call[0].c_str());
      // One user's messages hold 128 MiB at most; the rest is what the threads' allocator
      // arenas keep (before the budget: 1.6 GB for the lists, 750 MB for the calls).
      // AddressSanitizer's red zones take about half as much again, and ThreadSanitizer's
      // shadow memory counts several times over: its figure says nothing.
#if defined(__SANITIZE_ADDRESS__)
      EXPECT_LT(grown, 384 * 1024) << row.call[0];
#else
      if (!Testing::underThreadSanitizer) {
        EXPECT_LT(grown, 256 * 1024) << row.call[0];
      }
#endif
    }
    const Outcome large = HelperSystem::run(alice, client, {"refusals", "10000"});
    EXPECT_EQ(large.output, "answered 10000\n") << "a large batch of one call is still answered";
  }, 300);
}

// Waits until the helper `pid` serves no connection: each is served on a thread of its own.
void waitUntilNoConnectionIsServed(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (bool serving = true; serving; ::usleep(10000)) {
    serving = false;
    for (const auto& task : std::filesystem::directory_iterator(tasks))
      serving = serving || read(task.path().string() + "/comm").starts_with("xpc.connection");
  }
}

TEST(HelperEndToEnd, MessagesHeldAtOnceByFourAdministratorsTakeNoMoreMemoryThanTheBudget) {
  inSystem([](HelperSystem& system) {
    auto accounts = Testing::fixtureAccounts();
    for (const uid_t user : {503, 504, 505}) accounts.push_back({"admin" + std::to_string(user), user, true});
    ASSERT_TRUE(Testing::writeAccountFiles(accounts));
    system.startHelper("60", -1, {"ASAN_OPTIONS=quarantine_size_mb=4"});
    EXPECT_EQ(HelperSystem::run(alice, client, {"version"}).output, "1.0.45\n");
    const long idle = peakResidentKiB(system.helperPid());

    // Eight connections of each of three administrators (all one may hold), each with all
    // but the last byte of a message of 8 MiB, while Alice sends eight lists of 4 MB that
    // expand past any budget, each drawing what is left; then the same with Alice's eight
    // as begun messages too: the listener's whole budget of 256 MiB. What the lists took is
    // not kept from the second round.
    const struct {
      const char* what;
      std::vector<std::string> alices;
    } rows[] = {{"begun messages and lists", {"held", "bomb", "4000000"}}, {"begun messages", {"held", "partial"}}};
    for (const auto& row : rows) {
      // The round before has let go of every message.
      waitUntilNoConnectionIsServed(system.helperPid());
      std::ofstream("/proc/" + std::to_string(system.helperPid()) + "/clear_refs") << "5";  // the peak starts again
      std::vector<Running> begun, lists;
      for (const uid_t user : {alice, uid_t{503}, uid_t{504}, uid_t{505}}) {
        for (int i = 0; i < 8; ++i) {
          if (user == alice && row.alices[1] == "bomb")
            lists.push_back(HelperSystem::start(user, client, row.alices));
          else
            begun.push_back(HelperSystem::start(user, client, {"held", "partial"}));
        }
      }
      for (const auto* group : {&begun, &lists})
        for (const Running& running : *group) ASSERT_EQ(HelperSystem::readLine(running), "accepted");
      for (const auto* group : {&begun, &lists})
        for (const Running& running : *group) ASSERT_EQ(::write(running.input, "\n", 1), 1);
      // A begun message is all taken in (or refused) once its client says so, and a list
      // refused once its client ended.
      int sent = 0;
      for (const Running& running : begun) sent += HelperSystem::readLine(running) == "sent";
      for (Running& running : lists) EXPECT_EQ(HelperSystem::finish(running).status, 0) << "closed unanswered";
      const long grown = peakResidentKiB(system.helperPid()) - idle;
      std::fprintf(stderr, "the helper's peak memory was %ld KiB over its idle size for %s (%d messages begun)\n",
                   grown, row.what, sent);
      for (Running& running : begun) HelperSystem::finish(running);
      // Alone, the begun messages take the whole budget; beside the lists, what those leave.
      if (lists.empty()) {
        EXPECT_EQ(sent, 32) << row.what;
      }
      // The budget and a tenth. AddressSanitizer's shadow memory and red zones take about
      // half as much again, and ThreadSanitizer's say nothing of the helper's.
#if defined(__SANITIZE_ADDRESS__)
      EXPECT_LT(grown, 384 * 1024) << row.what;
#else
      if (!Testing::underThreadSanitizer) {
        EXPECT_LT(grown, 256 * 1024 * 11 / 10) << row.what;
      }
#endif
    }
    EXPECT_EQ(HelperSystem::run(alice, client, {"version"}).output, "1.0.45\n");
  });
}

// Hands the descriptor `fd` over the Unix socket `over`.
bool sendDescriptor(int over, int fd) {
  return Testing::sendWithControl(over, std::string_view("", 1), SCM_RIGHTS, &fd, sizeof fd);
}

// The descriptor that `sendDescriptor` handed over `over`; -1 when none came.
int receiveDescriptor(int over) {
  char byte;
  iovec io{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  if (::recvmsg(over, &message, MSG_CMSG_CLOEXEC) != 1) return -1;
  const cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (!header || header->cmsg_type != SCM_RIGHTS) return -1;
  int fd;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return fd;
}

// True when a reply came on `fd` before the helper closed it.
bool repliedOn(int fd) {
  while (const auto body = Testing::nextFrame(fd))
    if (Platform::Xpc::decodeReply(*body)) return true;
  return false;
}

TEST(HelperEndToEnd, ARequestWrittenBeforeTheCheckIsNeverServed) {
  // A program that is not the application connects, writes its request and runs the
  // application's code, which passes the check: its request must not be served. The
  // helper stands still from before the connection until after the exec, so every round
  // is the race won by the attacker. KELVRA_ATTACK_ROUNDS sets the rounds (by hand).
  const char* asked = std::getenv("KELVRA_ATTACK_ROUNDS");
  const int rounds = asked ? std::atoi(asked) : 30;
  inHelperSystem(programs, [rounds](HelperSystem& system) {
    system.startHelper();
    const std::string tool = "/Library/Application Support/Tool";
    write(tool, "root's");
    namespace Plist = Platform::PropertyList;
    const std::string request = Platform::Xpc::frame(*Plist::encode(Plist::Value(Plist::Dictionary{
        {"selector", Plist::Value(std::string(TrashKit::PrivilegedTrash::Selector::moveToTrash))},
        {"arguments", Plist::Value(Plist::Array{Plist::Value(Plist::Array{Plist::Value(tool)}),
                                                Plist::Value(Plist::Array{Plist::Value(false)})})}})));
    int served = 0;
    for (int round = 0; round < rounds; ++round) {
      ASSERT_EQ(::kill(system.helperPid(), SIGSTOP), 0);
      int stopped = 0;
      ASSERT_EQ(::waitpid(system.helperPid(), &stopped, WUNTRACED), system.helperPid());
      ASSERT_TRUE(WIFSTOPPED(stopped));
      int handOver[2], execed[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, handOver), 0);
      ASSERT_EQ(::pipe2(execed, O_CLOEXEC), 0);  // the child's end closes when the exec succeeds
      const Running application = HelperSystem::start(alice, client, {"held", "version"}, [&] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, helperSocket().c_str(), sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()) ||
            !sendDescriptor(handOver[1], fd))
          ::_exit(125);
      });
      ::close(handOver[1]);
      ::close(execed[1]);
      const int attacker = receiveDescriptor(handOver[0]);
      ::close(handOver[0]);
      char none;
      EXPECT_EQ(::read(execed[0], &none, 1), 0) << "the application's code took over";
      ::close(execed[0]);
      ASSERT_EQ(::kill(system.helperPid(), SIGCONT), 0);

      EXPECT_EQ(HelperSystem::readLine(application), "accepted") << "the application itself is served";
      ASSERT_GE(attacker, 0);
      served += repliedOn(attacker);
      ::close(attacker);
      HelperSystem::finish(application);
      struct stat st;
      ASSERT_EQ(::lstat(tool.c_str(), &st), 0) << "moved in round " << round;
    }
    EXPECT_EQ(served, 0) << "of " << rounds << " requests written before the check";
    EXPECT_EQ(HelperSystem::log().find("Moved"), std::string::npos);
    std::fprintf(stderr, "%d requests written before the check, %d served\n", rounds, served);
  }, 60 + rounds);
}

TEST(HelperEndToEnd, ACallForgedFromANamespaceOfTheCallersOwnIsNeverServed) {
  // An administrator's program that is not the application (the unstamped client) makes a
  // user and a pid namespace of its own, as `unshare -Urp` does, and forges the sender of a
  // move (see its "forge" mode). The helper stands still until the application runs, so
  // every round is the race won.
  if (!Testing::canMakeUserNamespaces()) GTEST_SKIP() << "user namespaces are refused to other accounts here";
  inSystem([](HelperSystem& system) {
    system.startHelper();
    const std::string tool = "/Library/Application Support/Tool";
    write(tool, "root's");
    constexpr int rounds = 3;
    int served = 0;
    for (int round = 0; round < rounds; ++round) {
      ASSERT_EQ(::kill(system.helperPid(), SIGSTOP), 0);
      int stopped = 0;
      ASSERT_EQ(::waitpid(system.helperPid(), &stopped, WUNTRACED), system.helperPid());
      Running attacker = HelperSystem::start(alice, "KelvraTestClientUnstamped", {"forge", tool});
      const std::string ready = HelperSystem::readLine(attacker);
      ASSERT_EQ(::kill(system.helperPid(), SIGCONT), 0);
      ASSERT_EQ(ready, "ready") << "the application did not come to run";
      const Outcome outcome = HelperSystem::finish(attacker);
      ASSERT_EQ(outcome.status, 0) << outcome.output;
      served += outcome.output == "served\n";
      struct stat st;
      EXPECT_EQ(::lstat(tool.c_str(), &st), 0) << "moved in round " << round;
    }
    EXPECT_EQ(served, 0) << "of " << rounds << " calls forged from the caller's own namespaces";
    EXPECT_EQ(HelperSystem::log().find("Moved"), std::string::npos);
    EXPECT_NE(HelperSystem::log().find(refused(alice)), std::string::npos) << "the refusal is logged";
  });
}

TEST(HelperEndToEnd, ServesASocketHandedOverBySocketActivation) {
  inSystem([](HelperSystem& system) {
    ASSERT_EQ(::mkdir("/run/kelvra", 0755), 0);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, helperSocket().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::chmod(helperSocket().c_str(), 0666);
    ASSERT_EQ(::listen(fd, 16), 0);
    system.startHelper("60", fd);
    ::close(fd);
    const Outcome outcome = HelperSystem::run(alice, client, {"version"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output, "1.0.45\n");
  });
}

// When exactly it ends is the idle exit's own test, on a virtual clock; here the real
// helper ends by itself, not before its interval, with status 0.
TEST(HelperEndToEnd, EndsByItselfWhenIdle) {
  inSystem([](HelperSystem& system) {
    const double began = Platform::monotonicNow();
    system.startHelper("1.5");
    std::optional<int> status;
    while (!(status = system.helperEnded())) ::usleep(20000);
    EXPECT_EQ(*status, 0);
    EXPECT_GE(Platform::monotonicNow() - began, 1.5);
  });
}

}  // namespace
