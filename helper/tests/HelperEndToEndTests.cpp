// The real KelvraHelper over its real socket in the small system, called by the test
// client programs as the fixture accounts.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "HelperSystem.h"
#include "platform/Date.h"

namespace {

using namespace HelperTesting;

const std::vector<std::string> programs = {KELVRA_HELPER_EXECUTABLE, KELVRA_TEST_CLIENT, KELVRA_TEST_CLIENT_UNSTAMPED,
                                           KELVRA_TEST_CLIENT_OTHER};
const std::string client = "KelvraTestClient";

void inSystem(const std::function<void(HelperSystem&)>& body) { inHelperSystem(programs, body); }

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
    for (const auto& [what, program] : rows) {
      const Outcome outcome = HelperSystem::run(alice, program, {"version"});
      EXPECT_EQ(outcome.status, 3) << what << ": " << outcome.output;
    }
    EXPECT_EQ(HelperSystem::log(), started) << "turned away before the accept rules, so nothing is logged";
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
