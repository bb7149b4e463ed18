#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "platform/Result.h"

namespace {
using Platform::Failure;
using Platform::Result;

TEST(Result, HoldsAValueOrAFailureWithItsStep) {
  Result<std::string> good(std::string("bytes"));
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, "bytes");
  EXPECT_EQ(good->size(), 5u);
  EXPECT_EQ(good.error(), 0);
  EXPECT_EQ(good.errorText(), "");
  EXPECT_EQ(std::move(good).value(), "bytes");

  const Result<std::string> bare = Failure{ENOENT};
  EXPECT_FALSE(bare);
  EXPECT_EQ(bare.error(), ENOENT);
  EXPECT_EQ(bare.errorText(), "No such file or directory");
  const Result<std::string> stepped = Failure{EADDRINUSE, "Binding /run/x.sock"};
  EXPECT_EQ(stepped.errorText(), "Binding /run/x.sock: Address already in use");
  EXPECT_EQ(bare.value_or("fallback"), "fallback");
  EXPECT_EQ(Result<std::string>(std::string("kept")).value_or("fallback"), "kept");

  // A move-only value passes through.
  Result<std::unique_ptr<int>> owned(std::make_unique<int>(7));
  const std::unique_ptr<int> taken = std::move(owned).value();
  EXPECT_EQ(*taken, 7);
}

// Asking a failure for its value is a fault of the caller: every build ends the process
// with a message that names the failure, never reads a value that is not there.
TEST(ResultDeathTest, ValueOfAFailureEndsTheProcessNamingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Result<std::string> failed = Failure{EADDRINUSE, "Binding /run/x.sock"};
  const Result<std::string>& readOnly = failed;
  const std::string message = "value of a failure.*Binding /run/x.sock: Address already in use";
  EXPECT_DEATH((void)failed.value(), message);
  EXPECT_DEATH((void)readOnly.value(), message);
  EXPECT_DEATH((void)std::move(failed).value(), message);
  EXPECT_DEATH((void)*failed, message);
  EXPECT_DEATH((void)failed->size(), message);
  EXPECT_DEATH((void)readOnly->size(), message);
}

}  // namespace
