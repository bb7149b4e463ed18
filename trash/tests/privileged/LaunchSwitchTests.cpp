/*
 * Checks which launchd labels may be switched, how they are gathered from property lists, and how
 * the launchctl tool is called and its outcome put into words. The label cases are plain tables
 * over functions and a scratch folder. The rest run a shell script in place of the tool, which
 * writes down its arguments and then behaves as the row says: it exits, complains, dies by a
 * signal or never ends.
 */
#include "trash/LaunchSwitch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "testsupport/Child.h"
#include "testsupport/Scratch.h"
#include "testsupport/Watchdog.h"

namespace {

namespace LaunchSwitch = TrashKit::LaunchSwitch;

// A label has 1 to 255 characters and starts with neither a dash nor a dot. Spaces, slashes and
// letters outside ASCII are refused.
TEST(LaunchSwitch, Labels) {
  const std::pair<std::string, bool> rows[] = {
      {"a_b-c.d", true},
      {std::string(255, 'x'), true},
      {"", false},
      {"-x", false},
      {".x", false},
      {std::string(256, 'x'), false},
      {"a b", false},
      {"a/b", false},
      {"caf\xC3\xA9", false},
  };
  for (const auto& [text, label] : rows) EXPECT_EQ(LaunchSwitch::isLabel(text), label) << text;
}

// Vendor prefixes are compared without regard to case and include their closing dot, which is why
// com.applet.x is free. Labels from the system's set must match exactly.
TEST(LaunchSwitch, ProtectedLabels) {
  const std::set<std::string> system = {"org.example.Declared"};
  const std::pair<const char*, bool> rows[] = {
      {"COM.Apple.x", true},
      {"com.kelvraworks.kelvra.helper", true},
      {"Com.KelvraWorks.other", true},
      {"org.example.Declared", true},
      {"org.example.declared", false},  // only in the spelling the system declares
      {"com.applet.x", false},
      {"com.example.job", false},
  };
  for (const auto& [label, isProtected] : rows)
    EXPECT_EQ(LaunchSwitch::isProtected(label, &system), isProtected) << label;
  // The narrower question: the program's own labels are protected but are not Apple's.
  EXPECT_TRUE(LaunchSwitch::isApples("com.APPLE.x"));
  EXPECT_FALSE(LaunchSwitch::isApples("com.kelvraworks.x"));
}

// Daemons are addressed in the system domain, agents in the graphical session of the given user
// id.
TEST(LaunchSwitch, ArgumentLists) {
  EXPECT_EQ(LaunchSwitch::daemonArguments("com.example.job", true),
            (std::vector<std::string>{"enable", "system/com.example.job"}));
  EXPECT_EQ(LaunchSwitch::agentArguments("com.example.job", false, 501),
            (std::vector<std::string>{"disable", "gui/501/com.example.job"}));
}

std::string plist(const std::string& label) {
  return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Label</key><string>" + label +
         "</string></dict></plist>";
}

// Only a and g survive. The others fall out for an extension in capitals, a label that is no
// string, unreadable content, size and being a symbolic link, while the missing folder adds
// nothing. Labels are gathered without checking their form, so g's spaces stay.
TEST(LaunchSwitch, LabelsOfTheFoldersPropertyLists) {
  Testing::ScratchFolder scratch;
  scratch.write("daemons/a.plist", plist("org.example.a"));
  scratch.write("daemons/b.PLIST", plist("org.example.upper-case-name"));
  scratch.write("daemons/c.plist", "<plist version=\"1.0\"><dict><key>Label</key><integer>1</integer></dict></plist>");
  scratch.write("daemons/d.plist", "not a property list");
  // Trailing spaces leave the XML valid, so size alone can be the reason to skip it.
  scratch.write("daemons/e.plist", plist("org.example.big") + std::string(1'000'001, ' '));
  scratch.write("elsewhere/f.plist", plist("org.example.linked"));
  ::symlink((scratch / "elsewhere/f.plist").c_str(), (scratch / "daemons/f.plist").c_str());
  scratch.write("agents/g.plist", plist("not a label but kept"));
  EXPECT_EQ(LaunchSwitch::labels({scratch / "daemons", scratch / "missing", scratch / "agents"}),
            (std::set<std::string>{"org.example.a", "not a label but kept"}));
}

// A stand-in for launchctl: a shell script that records its arguments, one a line.
class Launchctl : public ::testing::Test {
 protected:
  // The arguments are written before the body runs, so they are there even if the body kills the
  // script. Each run overwrites the file.
  std::string program(const std::string& body) {
    const std::string path = scratch_.write("launchctl", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + (scratch_ / "args") +
                                                             "\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::string recorded() const {
    std::ifstream in(scratch_ / "args");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  Testing::ScratchFolder scratch_;
};

TEST_F(Launchctl, ExitStatusAndErrorOutputGiveTheAnswer) {
  // Exit 0 is success whatever was printed. Otherwise the trimmed error output is the answer, and
  // if that is blank or not UTF-8, a fixed sentence gives the exit status or the number of the
  // signal, such as 15 for TERM.
  const std::pair<const char*, std::optional<std::string>> rows[] = {
      {"echo ignored; exit 0", std::nullopt},
      {"exit 5", "launchctl could not switch it (5)."},
      {"printf '\\n  Could not find service \"x\" in domain.\\n\\n' >&2; exit 113",
       "Could not find service \"x\" in domain."},
      {"printf ' \\n\\t' >&2; exit 2", "launchctl could not switch it (2)."},
      {"printf 'caf\\351\\n' >&2; exit 4", "launchctl could not switch it (4)."},  // not UTF-8
      {"kill -TERM $$", "launchctl could not switch it (15)."},
  };
  for (const auto& [body, answer] : rows)
    EXPECT_EQ(LaunchSwitch::launchctl({"enable", "system/a b; reboot"}, program(body)), answer) << body;
  EXPECT_EQ(recorded(), "enable\nsystem/a b; reboot\n") << "arguments reach it as they are, through no shell";
}

TEST_F(Launchctl, AProgramThatCannotBeRunIsSaidSo) {
  EXPECT_EQ(LaunchSwitch::launchctl({"enable", "system/x"}, scratch_ / "missing"),
            "launchctl could not be run: No such file or directory");
}

TEST_F(Launchctl, OneThatNeverEndsIsStoppedWithEverythingItStarted) {
  // The first row would hang a caller that reads the error output to its end. The second ends that
  // output at once and would hang a caller that then waits for the exit without a limit.
  const std::pair<const char*, const char*> rows[] = {
      {"keeps its error output open", "sleep 1000 & echo $! > "},
      {"closes its error output first", "exec 2>&-; sleep 1000 & echo $! > "},
  };
  for (const auto& [what, start] : rows) {
    const std::string started = scratch_ / "started";
    ::unlink(started.c_str());
    const std::string stand = program(std::string(start) + started + "; wait");
    // The test adopts what the stand-in started once the stand-in is gone, so it can
    // wait for that process's end.
    const int status = Testing::inChild([&] {
      Testing::Watchdog watchdog(30, "stopped launchctl");
      // Makes this process the new parent of orphaned descendants; waitpid works only on one's own
      // children.
      if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 2;
      if (LaunchSwitch::launchctl({"disable", "system/x"}, stand, 1.0) != LaunchSwitch::stoppedFailure) return 3;
      pid_t orphan = 0;
      // On a machine too busy to have let it start anything in its second, there is
      // nothing more to see.
      if (!(std::ifstream(started) >> orphan)) return 0;
      int raw = 0;
      // If the sleep had been left running, this would block until the watchdog steps in.
      if (::waitpid(orphan, &raw, 0) != orphan) return 5;
      return WIFSIGNALED(raw) && WTERMSIG(raw) == SIGKILL ? 0 : 6;
    });
    EXPECT_EQ(status, 0) << what << ": 3 not stopped, 5 or 6 what it started was not killed";
  }
}

}  // namespace
