/*
 * Runs systemd-analyze verify over the helper's socket and service units. Both are copied into a
 * scratch folder, the service with its ExecStart pointed at the helper just built, and the test
 * passes when the tool exits with 0.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "testsupport/Scratch.h"

extern char** environ;

namespace {

std::string contentsOf(const std::string& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(HelperUnits, SocketAndServiceUnitsVerify) {
  const char* analyze = "/usr/bin/systemd-analyze";
  if (::access(analyze, X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  // The units name the installed helper; verify them against the one just built.
  Testing::ScratchFolder scratch;
  const std::string source = KELVRA_HELPER_SOURCE_DIR "/systemd/com.kelvraworks.kelvra.helper.";
  std::string service = contentsOf(source + "service");
  const std::string installed = "/usr/local/libexec/kelvra/KelvraHelper";
  // Checked first because replace with a position of npos would throw.
  ASSERT_NE(service.find("ExecStart=" + installed), std::string::npos);
  service.replace(service.find(installed), installed.size(), KELVRA_HELPER_EXECUTABLE);
  const std::string servicePath = scratch.write("com.kelvraworks.kelvra.helper.service", service);
  // Both copies keep their base name, since a socket unit by default activates the service of the
  // same name.
  const std::string socketPath =
      scratch.write("com.kelvraworks.kelvra.helper.socket", contentsOf(source + "socket"));

  const char* argv[] = {analyze, "verify", "--man=no", socketPath.c_str(), servicePath.c_str(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, analyze, nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit code means something only after a normal exit, so a tool killed by a signal fails
  // here too.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "systemd-analyze verify complained (see above)";
}

}  // namespace
