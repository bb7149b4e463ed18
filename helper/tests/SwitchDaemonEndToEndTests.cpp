// Switching launch daemons through the real KelvraHelper in the small system, with a
// recording program standing in for launchctl.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "HelperSystem.h"
#include "platform/PropertyList.h"
#include "trash/PrivilegedTrashClient.h"
#include "trash/PrivilegedTrashSwitch.h"

namespace {

using namespace HelperTesting;
namespace PrivilegedTrash = TrashKit::PrivilegedTrash;

const std::string client = "KelvraTestClient";
const std::string calls = "/launchctl.calls";

// A minimal job with the given label. The label goes into the XML unescaped, so it must not
// contain markup characters.
std::string daemon(const std::string& label) {
  return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Label</key><string>" + label +
         "</string><key>Program</key><string>/usr/bin/true</string></dict></plist>";
}

// The stand-in for launchctl: records its arguments, one a line, then runs `then`.
void standIn(const std::string& then = "exit 0") {
  write("/kelvra/launchctl", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " + calls + "\n" + then + "\n", 0755);
}

// The reply text of a client's call, decoded from the XML it prints; "no reply" when none came.
std::string replyText(const Outcome& outcome) {
  // Each step yields null when the one before it failed, so output that is not a property list,
  // not an array, or not exactly one string ends as "no reply". An empty string is a real reply
  // and means success, which is why the two must stay distinct.
  const auto reply = Platform::PropertyList::decode(outcome.output);
  const auto* array = reply ? reply->as<Platform::PropertyList::Array>() : nullptr;
  const std::string* text = array && array->size() == 1 ? array->front().as<std::string>() : nullptr;
  return outcome.status == 0 && text ? *text : "no reply";
}

// The client takes typed arguments: "s:" marks a string and "b:" a boolean, given as 1 or 0.
std::string switchDaemon(const std::string& path, bool on, uid_t user = alice) {
  return replyText(HelperSystem::run(user, client,
                                     {"call", "switchDaemon:on:reply:", "s:" + path, std::string("b:") + (on ? "1" : "0")}));
}

void inSystem(const std::function<void(HelperSystem&)>& body) {
  inHelperSystem({KELVRA_HELPER_EXECUTABLE, KELVRA_TEST_CLIENT}, [&](HelperSystem& system) {
    standIn();
    system.startHelper("60", -1, {"KELVRA_LAUNCHCTL=/kelvra/launchctl"});
    if (!::testing::Test::HasFailure()) body(system);
  });
}

const std::string job = "/Library/LaunchDaemons/com.example.job.plist";

TEST(SwitchDaemonEndToEnd, SwitchesADaemonOffAndOnThroughLaunchctl) {
  inSystem([](HelperSystem&) {
    write(job, daemon("com.example.job"));
    EXPECT_EQ(switchDaemon(job, false), "");
    EXPECT_EQ(switchDaemon(job, true), "");
    // Two runs with two arguments each: the verb, then the job's label from the plist behind
    // "system/".
    EXPECT_EQ(read(calls), "disable\nsystem/com.example.job\nenable\nsystem/com.example.job\n");
    const std::string log = HelperSystem::log();
    EXPECT_NE(log.find("info [com.kelvraworks.kelvra:helper] Switched off <private> for 501: done\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("info [com.kelvraworks.kelvra:helper] Switched on <private> for 501: done\n"), std::string::npos);

    standIn("echo 'Could not find service \"com.example.job\" in domain for system.' >&2; exit 113");
    EXPECT_EQ(switchDaemon(job, false), "Could not find service \"com.example.job\" in domain for system.");
    standIn("exit 5");
    EXPECT_EQ(switchDaemon(job, false), "launchctl could not switch it (5).");
    EXPECT_NE(HelperSystem::log().find(
                  "info [com.kelvraworks.kelvra:helper] Switched off <private> for 501: launchctl could not switch it (5).\n"),
              std::string::npos);
  });
}

TEST(SwitchDaemonEndToEnd, RefusesWhatItMustNotSwitchWithoutRunningLaunchctl) {
  inSystem([](HelperSystem&) {
    write("/Library/LaunchAgents/com.example.agent.plist", daemon("com.example.agent"));
    // Root owns this file, but mode 0664 lets the group write to it, which is enough for a
    // refusal.
    write("/Library/LaunchDaemons/com.example.writable.plist", daemon("com.example.writable"), 0664);
    write("/Library/LaunchDaemons/com.example.theirs.plist", daemon("com.example.theirs"));
    ::chown("/Library/LaunchDaemons/com.example.theirs.plist", alice, staff);
    // The link's target is a readable job, so the refusal is for the link itself.
    write("/Users/alice/elsewhere.plist", daemon("com.example.elsewhere"));
    ::symlink("/Users/alice/elsewhere.plist", "/Library/LaunchDaemons/com.example.link.plist");
    write("/Library/LaunchDaemons/com.example.nolabel.plist", "<plist version=\"1.0\"><dict/></plist>");
    write("/Library/LaunchDaemons/com.example.apple.plist", daemon("com.apple.job"));
    write("/Library/LaunchDaemons/com.example.helper.plist", daemon("com.kelvraworks.kelvra.helper"));
    // This label exists in the system's own folder as well. The copy under /Library is otherwise
    // an ordinary daemon, so the shared label is what gets it refused.
    write("/System/Library/LaunchDaemons/org.example.system.plist", daemon("org.example.system"));
    write("/Library/LaunchDaemons/org.example.system.plist", daemon("org.example.system"));
    // The second path leads back into the right folder, but no such file exists yet. Its answer is
    // about the place and not about a missing file, so the path is judged as written before the
    // disk is looked at.
    const std::pair<std::string, const char*> rows[] = {
        {"/Library/LaunchAgents/com.example.agent.plist", PrivilegedTrash::onlyDaemonsFailure},
        {"/Library/LaunchDaemons/../LaunchDaemons/com.example.job.plist", PrivilegedTrash::onlyDaemonsFailure},
        {"/Library/LaunchDaemons/com.example.missing.plist", PrivilegedTrash::noPlainFileFailure},
        {"/Library/LaunchDaemons/com.example.link.plist", PrivilegedTrash::noPlainFileFailure},
        {"/Library/LaunchDaemons/com.example.writable.plist", PrivilegedTrash::notRootsAloneFailure},
        {"/Library/LaunchDaemons/com.example.theirs.plist", PrivilegedTrash::notRootsAloneFailure},
        {"/Library/LaunchDaemons/com.example.nolabel.plist", PrivilegedTrash::noJobFailure},
        {"/Library/LaunchDaemons/com.example.apple.plist", PrivilegedTrash::protectedFailure},
        {"/Library/LaunchDaemons/com.example.helper.plist", PrivilegedTrash::protectedFailure},
        {"/Library/LaunchDaemons/org.example.system.plist", PrivilegedTrash::protectedFailure},
    };
    for (const auto& [path, sentence] : rows) EXPECT_EQ(switchDaemon(path, false), sentence) << path;

    ::chmod("/Library/LaunchDaemons", 0775);
    // The job file itself is acceptable, so this refusal comes from the folder's group-writable
    // mode alone. The step stands last because the changed mode would apply to the rows above too.
    write(job, daemon("com.example.job"));
    EXPECT_EQ(switchDaemon(job, false), PrivilegedTrash::daemonsFolderFailure);
    EXPECT_EQ(read(calls), "") << "launchctl never ran";
  });
}

TEST(SwitchDaemonEndToEnd, AnAccountNoLongerAnAdministratorsIsRefusedUnlogged) {
  inSystem([](HelperSystem&) {
    write(job, daemon("com.example.job"));
    // The client is held after its connection is accepted, so the accounts can change before its
    // call goes out.
    const Running held =
        HelperSystem::start(alice, client, {"held", "call", "switchDaemon:on:reply:", "s:" + job, "b:0"});
    ASSERT_EQ(HelperSystem::readLine(held), "accepted");
    auto accounts = Testing::fixtureAccounts();
    for (auto& account : accounts) account.administrator = false;
    ASSERT_TRUE(Testing::writeAccountFiles(accounts));
    ASSERT_EQ(::write(held.input, "go\n", 3), 3);
    const Outcome outcome = HelperSystem::finish(held);
    // The connection was accepted while alice still had her rights, so the call gets a sentence in
    // reply, unlike bob's below, whose connection is refused.
    EXPECT_EQ(replyText(outcome), PrivilegedTrash::onlyAdministratorFailure);
    EXPECT_EQ(read(calls), "");
    EXPECT_EQ(HelperSystem::log().find("Switched"), std::string::npos) << HelperSystem::log();
    EXPECT_EQ(switchDaemon(job, false, bob), "no reply") << "a non-administrator is not even accepted";
  });
}

// The application's client: daemons through the helper, the user's agents by itself.
TEST(SwitchDaemonEndToEnd, TheApplicationsClientSwitchesDaemonsThroughTheHelperAndAgentsItself) {
  inHelperSystem({KELVRA_HELPER_EXECUTABLE, KELVRA_APP_CLIENT}, [](HelperSystem& system) {
    standIn();
    // Created up front and writable by everyone, because two accounts append to it and whichever
    // ran first would otherwise own it.
    write(calls, "", 0666);  // the agents' launchctl runs as alice
    system.startHelper("60", -1, {"KELVRA_LAUNCHCTL=/kelvra/launchctl"});
    if (::testing::Test::HasFailure()) return;
    ::setenv("KELVRA_LAUNCHCTL", "/kelvra/launchctl", 1);
    // The client switches agents in its own process, which the setting given to the helper does
    // not reach; hence the setenv before the client runs.
    const auto app = [](std::vector<std::string> args) {
      return HelperSystem::run(alice, "KelvraAppClient", std::move(args)).output;
    };
    write(job, daemon("com.example.job"));
    write("/Library/LaunchDaemons/com.example.apple.plist", daemon("com.apple.job"));
    EXPECT_EQ(app({"daemon", job, "off"}), "done\n");
    EXPECT_EQ(app({"daemon", "/Library/LaunchDaemons/com.example.apple.plist", "off"}),
              "said " + std::string(PrivilegedTrash::protectedFailure) + "\n");
    EXPECT_EQ(app({"agent", "com.example.agent", "off"}), "done\n");
    // Agents with an Apple label are refused by the client itself, with its own sentence.
    EXPECT_EQ(app({"agent", "com.apple.Safari", "off"}),
              "said " + std::string(TrashKit::PrivilegedTrashClient::agentRefusal) + "\n");
    // Four calls leave only two runs, since both Apple labels were refused before launchctl
    // started. The daemon is addressed in the system domain, the agent in that of alice's login,
    // gui/501.
    EXPECT_EQ(read(calls), "disable\nsystem/com.example.job\ndisable\ngui/501/com.example.agent\n");
  });
}

}  // namespace
