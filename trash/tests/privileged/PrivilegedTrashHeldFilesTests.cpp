/*
 * Checks the report of files that processes hold open and the restart of a process that holds one.
 * The report drops small files, stops at fifty and blanks what belongs to other accounts. A
 * restart passes a fixed order of refusals, and the process's identity is read before and after
 * them so that a signal cannot reach a process that took over the number. Most checks are handed
 * in as functions; forked children stand in where a real process is needed.
 */
#include "trash/PrivilegedTrashHeldFiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "testsupport/Scratch.h"

namespace TrashKit {
namespace {

using DiskScanKit::HeldFile;
namespace PT = PrivilegedTrash;

const std::string quit = PT::holderQuitFailure;
const std::string onlyServices = PT::onlyServicesFailure;
const std::string notRoot = PT::notTheServiceFailure;
const std::string noLonger = PT::noLongerHeldFailure;
// The default list. The tests below rely on it holding /usr/libexec/dasd and not
// /usr/libexec/dasd2.
const PT::RestartableServices& dasdAlone = PT::restartableServices();

HeldFile file(std::int32_t pid, std::uint32_t user, std::int64_t bytes, std::optional<std::string> executable) {
  // The inode follows the process id, so entries made with different ids differ and an expected
  // entry can be written out by hand.
  return HeldFile{.pid = pid, .program = "p", .executable = std::move(executable), .user = user, .bytes = bytes,
                  .device = 3, .inode = static_cast<std::uint64_t>(pid), .path = "/Users/x/file"};
}

TEST(PrivilegedTrashHeldFiles, AReportKeepsTheFirstFiftyAboveTheFloorAndWithholdsOtherAccounts) {
  std::vector<HeldFile> given;
  given.push_back(file(1, 501, 49'999'999, "/bin/a"));  // below the floor, whatever was asked
  // Sizes fall by one byte from 90,000,000, so given[2] is already under the minimum asked for
  // below and must still be kept. With given[0] dropped, report index n is given[n + 1], and the
  // fiftieth is given[50].
  for (int i = 0; i < 60; ++i) given.push_back(file(100 + i, 501, 90'000'000 - i, "/bin/mine"));
  given[10] = file(10, 502, 80'000'000, "/bin/theirs");
  given[11] = file(11, 0, 80'000'000, "/usr/libexec/dasd");
  given[12] = file(12, 0, 80'000'000, std::nullopt);

  const auto report = HeldFile::decodeList(PT::heldFilesData(90'000'000, 501, dasdAlone, given));
  ASSERT_TRUE(report);
  ASSERT_EQ(report->size(), 50u);
  EXPECT_EQ(report->front(), given[1]) << "minimumBytes does not apply to a given list";
  EXPECT_EQ(report->back(), given[50]);
  // Another account's entry keeps its process id, program, size, device and inode but loses its
  // path. The executable stays only if it is one of the services passed in, as in the next row.
  EXPECT_EQ((*report)[9], (HeldFile{given[10].pid, "p", std::nullopt, 502, 80'000'000, 3, 10, ""}));
  EXPECT_EQ((*report)[10], (HeldFile{given[11].pid, "p", "/usr/libexec/dasd", 0, 80'000'000, 3, 11, ""}));
  EXPECT_EQ((*report)[11], (HeldFile{given[12].pid, "p", std::nullopt, 0, 80'000'000, 3, 12, ""}));
  EXPECT_EQ((*report)[12], given[13]) << "the caller's own files go unchanged";

  const auto theirs = HeldFile::decodeList(PT::heldFilesData(0, 501, {{"/bin/theirs", "theirs"}}, given));
  ASSERT_TRUE(theirs);
  EXPECT_EQ((*theirs)[9].executable, "/bin/theirs") << "the services given are the ones shown";
  EXPECT_EQ((*theirs)[10].executable, std::nullopt);

  EXPECT_EQ(PT::heldFilesData(0, 501, dasdAlone, std::vector<HeldFile>{}), "[]");
  // A size exactly at the floor is kept. Were it dropped, the answer would be the "[]" of an empty
  // report instead of the empty string that tells of a failed encoding.
  std::vector<HeldFile> unencodable{file(1, 501, PT::heldFloor, "/bin/\xFF")};
  EXPECT_EQ(PT::heldFilesData(0, 501, dasdAlone, unencodable), "");
}

// A forked child that waits to be signalled; reaped by the test or when the object goes.
struct Child {
  // The fork happens as the member is initialised, so both processes run the constructor body. The
  // child stays in its loop and does not go on to run the test.
  pid_t pid = ::fork();
  Child() {
    if (pid == 0) {
      for (;;) ::pause();
    }
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // The signal that ended it, once it has ended.
  int reap() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Without this the destructor would signal a number that may by now belong to another process.
    // It tests for pid > 0 because kill with -1 would reach every process root may signal.
    pid = -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  }
};

TEST(PrivilegedTrashHeldFiles, AReportSearchesAtTheLargerOfTheMinimumAndTheFloor) {
  Testing::ScratchFolder scratch;
  const std::string path = scratch / "held";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::posix_fallocate(fd, 0, 60'000'000), 0);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  struct stat info {};
  ASSERT_EQ(::fstat(fd, &info), 0);
  // The child must be forked while the descriptor is open, because it inherits it. Once the parent
  // closes its own copy, the child alone keeps the deleted file alive.
  Child holder;
  ::close(fd);

  const auto ours = [&](std::int64_t minimum, std::uint32_t user) -> std::optional<HeldFile> {
    // This searches the running system, which may hold other deleted files, so the entry is picked
    // out by both process id and inode.
    const auto report = HeldFile::decodeList(PT::heldFilesData(minimum, user, dasdAlone));
    EXPECT_TRUE(report);
    for (const HeldFile& held : report.value_or(std::vector<HeldFile>{}))
      if (held.pid == holder.pid && held.inode == info.st_ino) return held;
    return std::nullopt;
  };
  const auto seen = ours(0, 0);
  ASSERT_TRUE(seen) << "a minimum of 0 searches at the floor";
  EXPECT_EQ(seen->path, path);
  EXPECT_FALSE(ours(80'000'000, 0)) << "a minimum above the floor is searched at";
  const auto other = ours(0, 501);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->path, "") << "root's file, seen by another account";
  EXPECT_FALSE(other->executable);
}

TEST(PrivilegedTrashHeldFiles, RestartRefusalsInTheirOrder) {
  struct Row {
    pid_t pid;
    std::optional<std::string> executable;
    std::uint32_t owner;
    bool holds;
    std::optional<std::string> refusal;
  };
  const std::string dasd = "/usr/libexec/dasd";
  // Rows with two things wrong fix the order: an unlisted program that holds nothing gets
  // onlyServices, and a listed one run by 501 that holds nothing gets notRoot. The dasd2 row shows
  // that the whole path must match, not just its beginning.
  const Row rows[] = {
      {1, dasd, 0, true, quit},
      {0, dasd, 0, true, quit},
      {-7, dasd, 0, true, quit},
      {500, std::nullopt, 0, true, quit},
      {500, "/usr/sbin/rootd", 0, false, onlyServices},
      {500, "/usr/libexec/dasd2", 0, true, onlyServices},
      {500, dasd, 501, false, notRoot},
      {500, dasd, 4294967295, true, notRoot},
      {500, dasd, 0, false, noLonger},
      {500, dasd, 0, true, std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(PT::restartRefusal(
                  row.pid, dasdAlone, [&](pid_t) { return row.executable; }, [&](pid_t) { return row.owner; },
                  [&](pid_t) { return row.holds; }),
              row.refusal)
        << row.pid << " " << row.executable.value_or("(none)") << " " << row.owner << " " << row.holds;
  }
  const PT::RestartableServices other{{"/usr/libexec/dasd2", "a service under test"}};
  const auto refusalFor = [&](const std::string& executable) {
    return PT::restartRefusal(
        500, other, [&](pid_t) { return executable; }, [](pid_t) { return 0u; }, [](pid_t) { return true; });
  };
  EXPECT_EQ(refusalFor("/usr/libexec/dasd2"), std::nullopt) << "the services given are the ones restarted";
  EXPECT_EQ(refusalFor(dasd), onlyServices);
}

TEST(PrivilegedTrashHeldFiles, ARestartSignalsOnlyWhenTheIdentityHeldThroughTheChecks) {
  struct Row {
    const char* what;
    std::optional<std::string> refusal;
    std::vector<std::optional<std::uint64_t>> identities;
    int sendResult;
    std::optional<std::string> answer;
    std::vector<std::string> calls;
  };
  // A refusal is answered before the identity is read again. When the first reading finds no
  // process the checks still run, but the answer is that the holder quit, and nothing is sent.
  const Row rows[] = {
      {"allowed", std::nullopt, {7, 7}, 0, std::nullopt, {"identity", "refusal", "identity", "send"}},
      {"refused", noLonger, {7, 7}, 0, noLonger, {"identity", "refusal"}},
      {"gone before the checks", std::nullopt, {std::nullopt, 7}, 0, quit, {"identity", "refusal"}},
      {"gone after the checks", std::nullopt, {7, std::nullopt}, 0, quit, {"identity", "refusal", "identity"}},
      {"another process now", std::nullopt, {7, 8}, 0, quit, {"identity", "refusal", "identity"}},
      {"the signal failed", std::nullopt, {7, 7}, EPERM, "It could not be restarted: Operation not permitted",
       {"identity", "refusal", "identity", "send"}},
  };
  for (const Row& row : rows) {
    std::vector<std::string> calls;
    size_t read = 0;
    const auto answer = PT::restartHolder(
        4242, dasdAlone,
        [&](pid_t pid) {
          EXPECT_EQ(pid, 4242);
          calls.push_back("refusal");
          return row.refusal;
        },
        [&](pid_t) {
          calls.push_back("identity");
          // A third reading would run past the two values and throw, so the test also bounds how
          // often the identity is asked for.
          return row.identities.at(read++);
        },
        [&](pid_t) {
          calls.push_back("send");
          return row.sendResult;
        });
    EXPECT_EQ(answer, row.answer) << row.what;
    EXPECT_EQ(calls, row.calls) << row.what;
  }
}

TEST(PrivilegedTrashHeldFiles, TheDefaultRestartSignalsThePinnedProcessWithTheTerminationSignal) {
  Child allowed;
  // The child runs the test program, which is no listed service, so the refusals are replaced here
  // while the default identity reading and signal stay in use.
  EXPECT_EQ(PT::restartHolder(allowed.pid, dasdAlone, [](pid_t) { return std::nullopt; }), std::nullopt);
  EXPECT_EQ(allowed.reap(), SIGTERM);

  Child ordinary;
  EXPECT_EQ(PT::restartHolder(ordinary.pid, dasdAlone), onlyServices) << "the test program is no service";

  // The process ends, and is reaped, while it is being checked: nothing is sent.
  Child ending;
  EXPECT_EQ(PT::restartHolder(ending.pid, dasdAlone,
                              [&](pid_t) {
                                ::kill(ending.pid, SIGKILL);
                                // A killed child that is not reaped keeps its process id as a
                                // zombie. Reaping it makes the second identity reading find it
                                // gone.
                                ending.reap();
                                return std::optional<std::string>();
                              }),
            quit);
}

}  // namespace
}  // namespace TrashKit
