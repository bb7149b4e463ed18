/*
 * Checks how log messages are rendered, with arguments hidden unless they are marked public, and
 * that a Capture records the level, subsystem, category and final text of what a Log sends.
 */
#include "platform/Log.h"

#include <gtest/gtest.h>

namespace {
using Platform::Log;

TEST(Log, PublicArgumentsShowAndOthersAreRedacted) {
  struct Row {
    const char* format;
    std::initializer_list<Log::Arg> args;
    const char* expected;
  };
  // A hidden argument is still used up: in the second row %@ takes the path, so %{public}@ gets
  // "the Trash". An unmarked argument is hidden just like one marked private. A placeholder
  // without an argument yields a marker, and a lone % at the end stays as it is.
  const Row rows[] = {
      {"Refused a connection from user %{public}u", {501u}, "Refused a connection from user 501"},
      {"Moved %@ to %{public}@", {"/Users/a/secret", "the Trash"}, "Moved <private> to the Trash"},
      {"%{public}s|%s|%{private}s", {"a", "b", "c"}, "a|<private>|<private>"},
      {"pid %{public}d, %{public}lld bytes, 100%%", {42, -7LL}, "pid 42, -7 bytes, 100%"},
      {"%{public}.1f", {1.5}, "1.5"},
      {"no args", {}, "no args"},
      {"missing %{public}d", {}, "missing (missing)"},
      {"dangling %", {}, "dangling %"},
  };
  for (const Row& r : rows) EXPECT_EQ(Log::render(r.format, r.args), r.expected) << r.format;
}

TEST(Log, CaptureSeesLevelsSubsystemAndCategory) {
  Log log("com.kelvraworks.kelvra", "helper");
  // Set up before the first call, since the test expects both entries in the order they were
  // logged.
  Log::Capture capture;
  log.info("started");
  log.error("Refused a connection from user %{public}u", {7u});
  const auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].level, Log::Level::info);
  EXPECT_EQ(entries[0].message, "started");
  EXPECT_EQ(entries[1].level, Log::Level::error);
  EXPECT_EQ(entries[1].subsystem, "com.kelvraworks.kelvra");
  EXPECT_EQ(entries[1].category, "helper");
  EXPECT_EQ(entries[1].message, "Refused a connection from user 7");
}

}  // namespace
