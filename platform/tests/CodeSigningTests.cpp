#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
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

namespace {
using namespace Platform::CodeSigning;

const Requirement ownRequirement{"com.kelvraworks.kelvra.platform-tests", "X7K2M9P4Q1"};

int openForReading(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

TEST(CodeSigning, ParsesIdentifierAndTeamOfARequirement) {
  const auto parsed = Requirement::parse(
      "anchor apple generic and identifier \"com.kelvraworks.kelvra\" and certificate "
      "1[field.1.2.840.113635.100.6.2.6] and certificate leaf[field.1.2.840.113635.100.6.1.13] and certificate "
      "leaf[subject.OU] = \"X7K2M9P4Q1\"");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->identifier, "com.kelvraworks.kelvra");
  EXPECT_EQ(parsed->team, "X7K2M9P4Q1");
  EXPECT_FALSE(Requirement::parse("anchor apple generic and identifier \"com.kelvraworks.kelvra\""));
  EXPECT_FALSE(Requirement::parse("certificate leaf[subject.OU] = \"X7K2M9P4Q1\""));
  EXPECT_FALSE(Requirement::parse("identifier \"\" and certificate leaf[subject.OU] = \"X\""));
}

// A peer's /proc entry is outside text read on a connection thread: odd values are
// refused, never thrown past the caller.
TEST(CodeSigning, StartTimeOfAStatLineOrNoneWhenMalformed) {
  const std::string fields3to21 = "S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 ";
  struct Row {
    std::string line;
    std::optional<unsigned long long> ticks;
  };
  const std::vector<Row> rows = {
      {"42 (sh) " + fields3to21 + "987654 23 24", 987654},
      {"42 (a) b (c)) " + fields3to21 + "7 23", 7},
      {std::string(fields3to21).insert(0, "42 (x)  ") + "5", 5},  // extra spaces between fields
      {"42 (sh) " + fields3to21 + "18446744073709551616 23", std::nullopt},  // past 64 bits
      {"42 (sh) " + fields3to21 + "12x 23", std::nullopt},
      {"42 (sh) " + fields3to21 + "-1 23", std::nullopt},
      {"42 (sh) S 1 2", std::nullopt},
      {"42 sh " + fields3to21 + "5 23", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(startTicksIn(row.line), row.ticks) << row.line;
}

TEST(CodeSigning, ExecutableMustBeRootsUnwritableAndStamped) {
  Testing::ScratchFolder scratch;
  const std::string self = *Platform::MainBundle::executablePath();
  const auto copy = [&](const char* name, mode_t mode, uid_t owner) {
    const std::string to = scratch / name;
    std::filesystem::copy_file(self, to);
    EXPECT_EQ(::chown(to.c_str(), owner, 0), 0);
    EXPECT_EQ(::chmod(to.c_str(), mode), 0);
    return to;
  };
  const std::string notElf = scratch.write("script", "#!/bin/sh\n");
  ::chmod(notElf.c_str(), 0755);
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
    const int fd = openForReading(row.path);
    ASSERT_GE(fd, 0) << row.path;
    EXPECT_EQ(executableSatisfies(fd, row.requirement), row.satisfied) << row.path << " " << row.requirement.identifier;
    ::close(fd);
  }
  const int fd = openForReading(scratch / "good");
  EXPECT_EQ(identityOf(fd), (Identity{"com.kelvraworks.kelvra.platform-tests", "X7K2M9P4Q1"}));
  ::close(fd);
  const int folder = ::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_FALSE(executableSatisfies(folder, ownRequirement)) << "a folder";
  ::close(folder);
}

TEST(CodeSigning, PeerIsReachedThroughAPidfdThatOutlivesNoOne) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const int pidfd = peerProcess(pair[0]);
  ASSERT_GE(pidfd, 0) << std::strerror(errno);
  EXPECT_EQ(processIdOf(pidfd), ::getpid());
  EXPECT_TRUE(processSatisfies(pidfd, ownRequirement));
  EXPECT_FALSE(processSatisfies(pidfd, Requirement{"com.kelvraworks.kelvra", "X7K2M9P4Q1"}));
  pid_t pid = 0;
  uid_t user = 99;
  EXPECT_TRUE(peerCredentials(pair[0], &pid, &user, nullptr));
  EXPECT_EQ(pid, ::getpid());
  EXPECT_EQ(user, ::geteuid());
  ::close(pidfd);
  ::close(pair[0]);
  ::close(pair[1]);

  // A process that has ended satisfies nothing, whatever now holds its pid.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  const int childFd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  ASSERT_GE(childFd, 0);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_FALSE(processSatisfies(childFd, ownRequirement));
  ::close(childFd);
}

}  // namespace
