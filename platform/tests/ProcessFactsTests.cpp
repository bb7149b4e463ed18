#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/ProcessFacts.h"
#include "testsupport/Watchdog.h"

namespace {
namespace Facts = Platform::ProcessFacts;

// A process's /proc entry is outside text, read as root by the helper's peer check and
// the holder restart: odd values are refused, never thrown past the caller.
TEST(ProcessFacts, StartTimeOfAStatTextOrNoneWhenMalformed) {
  const std::string fields3to21 = "S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 ";
  const struct {
    std::string text;
    std::optional<std::uint64_t> ticks;
  } rows[] = {
      {"42 (sh) " + fields3to21 + "987654 23 24\n", 987654},
      {"42 (a) b (c)) " + fields3to21 + "7 23", 7},
      {"42 (a\n) 1 2 3 4 5) " + fields3to21 + "7 23\n", 7},       // a newline in the name
      {std::string(fields3to21).insert(0, "42 (x)  ") + "5\n", 5},  // extra spaces; the last field
      {"42 (sh) " + fields3to21 + "18446744073709551616 23", std::nullopt},  // past 64 bits
      {"42 (sh) " + fields3to21 + "12x 23", std::nullopt},
      {"42 (sh) " + fields3to21 + "-1 23", std::nullopt},
      {"42 (sh) S 1 2", std::nullopt},
      {"42 sh " + fields3to21 + "5 23", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(Facts::startTicksIn(row.text), row.ticks) << row.text;
}

TEST(ProcessFacts, EffectiveUserOfAStatusTextOrNoneWhenMalformed) {
  const std::string head = "Name:\tx\\nUid:\t0\t0\t0\t0\nUmask:\t0022\nState:\tS (sleeping)\n";
  const struct {
    std::string text;
    std::optional<uid_t> user;
  } rows[] = {
      {head + "Uid:\t0\t1000\t0\t0\nGid:\t0\t0\t0\t0\n", 1000},  // the escaped name makes no line
      {head + "Uid:\t7 8\n", 8},
      {head + "Uid:\t1000\nGid:\t0\t0\t0\t0\n", std::nullopt},  // one number only
      {head + "Uid:\t0\t-1\t0\t0\n", std::nullopt},
      {head + "Uid:\t0\t4294967296\t0\t0\n", std::nullopt},  // past 32 bits
      {head + "Gid:\t0\t0\t0\t0\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(Facts::effectiveUserIn(row.text), row.user) << row.text;
}

std::uint64_t bootTicksNow() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const auto perSecond = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  return static_cast<std::uint64_t>(now.tv_sec) * perSecond +
         static_cast<std::uint64_t>(now.tv_nsec) / (1'000'000'000 / perSecond);
}

// A process chooses its own name (up to 15 bytes, any but NUL): names that mimic the
// fields after them, or a status line, must not change what is read of the process.
TEST(ProcessFacts, AHostileProcessNameChangesNothingRead) {
  Testing::Watchdog watchdog(30, "hostile process names");
  constexpr uid_t user = 4321;
  const char* const names[] = {"a) Z 1 2 3 x (", ")", "(", "x ) 99999999999", "two words",
                               "a\n) 1 2 3 4 5 6", "\nUid:\t0\t0\t0\t0", "0 0\n0 0\n0 0"};
  for (const std::string name : names) {
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const std::uint64_t before = bootTicksNow();
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      const bool named = ::prctl(PR_SET_NAME, name.c_str()) == 0;
      const bool dropped = ::setresgid(user, user, user) == 0 && ::setresuid(user, user, user) == 0;
      if (!named || !dropped) ::_exit(1);
      ::close(ready[1]);  // the parent reads the end of the pipe
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 0);
    ::close(ready[0]);
    const std::uint64_t after = bootTicksNow();

    EXPECT_EQ(Facts::name(child), name);
    EXPECT_EQ(Facts::effectiveUser(child), user) << name;
    const auto ticks = Facts::startTicks(child);
    ASSERT_TRUE(ticks) << name;
    EXPECT_GE(*ticks, before) << name;
    EXPECT_LE(*ticks, after) << name;
    EXPECT_EQ(Facts::startTime(child), *ticks * (1'000'000 / static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK))))
        << name;

    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status)) << name << ": the child could not name itself or drop to another user";
  }
}

}  // namespace
