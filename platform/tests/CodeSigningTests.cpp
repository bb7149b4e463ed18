/*
 * Tests how a program is matched against a Requirement, a pair of identifier and team: first as
 * parsed from text, then against an executable's descriptor, then against a live process. A
 * process is reached from a connected Unix socket, which yields a pidfd for processIdOf and
 * processSatisfies. The test program itself is the sample, so its copies and its own socket peer
 * are judged by the identity it carries. The executable test changes file owners and therefore
 * needs root.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/CodeSigning.h"
#include "platform/MainBundle.h"
#include "testsupport/Scratch.h"
#include "testsupport/Watchdog.h"

namespace {
using namespace Platform::CodeSigning;

using Platform::FileDescriptor;

// Must equal the identity carried by this test executable. If the two drift apart, the rows that
// expect a match fail, and so does the check of the process against itself.
const Requirement ownRequirement{"com.kelvraworks.kelvra.platform-tests", "X7K2M9P4Q1"};

FileDescriptor openForReading(const std::string& path) {
  return FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

TEST(CodeSigning, ParsesIdentifierAndTeamOfARequirement) {
  const auto parsed = Requirement::parse(
      "anchor apple generic and identifier \"com.kelvraworks.kelvra\" and certificate "
      "1[field.1.2.840.113635.100.6.2.6] and certificate leaf[field.1.2.840.113635.100.6.1.13] and certificate "
      "leaf[subject.OU] = \"X7K2M9P4Q1\"");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->identifier, "com.kelvraworks.kelvra");
  EXPECT_EQ(parsed->team, "X7K2M9P4Q1");
  // Identifier and team must both be present, and the identifier must not be empty; a requirement
  // with a gap would match more programs than meant.
  EXPECT_FALSE(Requirement::parse("anchor apple generic and identifier \"com.kelvraworks.kelvra\""));
  EXPECT_FALSE(Requirement::parse("certificate leaf[subject.OU] = \"X7K2M9P4Q1\""));
  EXPECT_FALSE(Requirement::parse("identifier \"\" and certificate leaf[subject.OU] = \"X\""));
}

TEST(CodeSigning, ExecutableMustBeRootsUnwritableAndStamped) {
  Testing::ScratchFolder scratch;
  const std::string self = *Platform::MainBundle::executablePath();
  // The copies share the bytes of this executable, so only owner and mode can set their results
  // apart.
  const auto copy = [&](const char* name, mode_t mode, uid_t owner) {
    const std::string to = scratch / name;
    std::filesystem::copy_file(self, to);
    EXPECT_EQ(::chown(to.c_str(), owner, 0), 0);
    EXPECT_EQ(::chmod(to.c_str(), mode), 0);
    return to;
  };
  const std::string notElf = scratch.write("script", "#!/bin/sh\n");
  ::chmod(notElf.c_str(), 0755);
  // Rows are built in order, so "good" already exists when later rows reuse it with another
  // requirement. The last digit of 0757 lets others write and the middle digit of 0775 lets the
  // group write; either is enough to refuse a file with the right identity.
  const struct {
    std::string path;
    Requirement requirement;
    bool satisfied;
  } rows[] = {
      {copy("good", 0755, 0), ownRequirement, true},
      {copy("readonly", 0500, 0), ownRequirement, true},
      {copy("others-write", 0757, 0), ownRequirement, false},
      {copy("group-write", 0775, 0), ownRequirement, false},
      {copy("not-roots", 0755, 1234), ownRequirement, false},
      {scratch / "good", Requirement{"com.kelvraworks.kelvra", "X7K2M9P4Q1"}, false},
      {scratch / "good", Requirement{"com.kelvraworks.kelvra.platform-tests", "OTHERTEAM1"}, false},
      {notElf, ownRequirement, false},
  };
  for (const auto& row : rows) {
    const FileDescriptor fd = openForReading(row.path);
    ASSERT_TRUE(fd.valid()) << row.path;
    EXPECT_EQ(executableSatisfies(fd.get(), row.requirement), row.satisfied)
        << row.path << " " << row.requirement.identifier;
  }
  EXPECT_EQ(identityOf(openForReading(scratch / "good").get()),
            (Identity{"com.kelvraworks.kelvra.platform-tests", "X7K2M9P4Q1"}));
  const FileDescriptor folder(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_FALSE(executableSatisfies(folder.get(), ownRequirement)) << "a folder";
}

TEST(CodeSigning, PeerIsReachedThroughAPidfdThatOutlivesNoOne) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // Both ends belong to this process, so the peer found through one of them is the test itself,
  // whose pid is known.
  const FileDescriptor near(pair[0]), far(pair[1]);
  const auto pidfd = peerProcess(near.get());
  ASSERT_TRUE(pidfd) << pidfd.errorText();
  EXPECT_EQ(processIdOf(pidfd->get()), ::getpid());
  EXPECT_TRUE(processSatisfies(pidfd->get(), ownRequirement));
  EXPECT_FALSE(processSatisfies(pidfd->get(), Requirement{"com.kelvraworks.kelvra", "X7K2M9P4Q1"}));
  const auto credentials = peerCredentials(near.get());
  ASSERT_TRUE(credentials);
  EXPECT_EQ(credentials->pid, ::getpid());
  EXPECT_EQ(credentials->effectiveUser, ::geteuid());
  EXPECT_EQ(peerCredentials(-1).error(), EBADF);

  // A process that has ended satisfies nothing, whatever now holds its pid.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  // Opened before waitpid: an ended child keeps its pid until it is reaped, so this pidfd cannot
  // name another process. It goes on referring to that child afterwards.
  const FileDescriptor childFd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
  ASSERT_TRUE(childFd.valid());
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_FALSE(processSatisfies(childFd.get(), ownRequirement));
}

// Kernels without SO_PEERPIDFD read the peer's /proc entries, whose command name the peer
// chooses: a name that mimics the fields after it, or holds a newline, must neither
// throw nor mislead.
TEST(CodeSigning, PeerByCredentialsReadsAHostileProcessNameSafely) {
  // accept4 and waitpid could block for good if one side fails, so the watchdog bounds the test.
  Testing::Watchdog watchdog(30, "peer by credentials");
  Testing::ScratchFolder scratch;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = scratch / "s";
  // Strictly less, to leave room for the terminating zero that the zeroed address supplies.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, path.size());
  const FileDescriptor listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::bind(listening.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listening.get(), 1), 0);

  // /proc shows the name in parentheses, so a parser that stops at the first ")" would read state
  // Z and parent 1 out of the first name. Linux keeps 15 bytes of a name, and the longest ones
  // here are exactly that long, so they arrive uncut.
  for (const char* name : {"a) Z 1 2 3 x (", ")", "x ) 99999999999", "a\n) 1 2 3 4 5 6"}) {
    const pid_t child = ::fork();
    // The child sets its name before it connects, so the name is in place once the parent accepts.
    if (child == 0) {
      ::prctl(PR_SET_NAME, name);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(1);
      char byte;
      ::_exit(::read(fd, &byte, 1) == 0 ? 0 : 2);  // holds on until the parent hangs up
    }
    FileDescriptor accepted(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted.valid());
    const auto pidfd = peerProcessByCredentials(accepted.get());
    ASSERT_TRUE(pidfd) << name << ": " << pidfd.errorText();
    EXPECT_EQ(processIdOf(pidfd->get()), child) << name;
    // Hanging up gives the child's read its end of file. Waiting for the child first would leave
    // both sides stuck.
    accepted.reset();
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0) << name;
  }
}

}  // namespace
