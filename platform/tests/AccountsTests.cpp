/*
 * Checks account lookups against made-up passwd and group files instead of the machine's own. Each
 * test hands its checks to `withFixtureAccounts`, which writes the files, enters a private mount
 * namespace in a child, binds them over /etc and runs the checks there. The child's status brings
 * the outcome back: 0 passed, 1 a check failed, 2 the mounts could not be made.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstring>

#include "platform/Accounts.h"
#include "testsupport/Child.h"
#include "testsupport/Scratch.h"

namespace {
namespace Accounts = Platform::Accounts;

// Runs `body` with fixture account files mounted over /etc/passwd and /etc/group.
void withFixtureAccounts(const std::function<void()>& body) {
  if (!Testing::canUseMountNamespaces()) GTEST_SKIP() << "mount namespaces are refused here";
  Testing::ScratchFolder scratch;
  // Alice's primary group is 20 and carol's is 80, so the two reach group 80 by different ways.
  // Dave's 20,000-byte field makes his record too long for a 16,384-byte buffer.
  const std::string passwd = scratch.write(
      "passwd", "root:x:0:0:root:/root:/bin/sh\n"
                "alice:x:501:20:Alice:/Users/alice:/bin/sh\n"
                "bob:x:502:20:Bob:/Users/bob:/bin/sh\n"
                "carol:x:503:80:Carol:/Users/carol:/bin/sh\n"
                "dave:x:504:20:" + std::string(20000, 'D') + ":/Users/dave:/bin/sh\n");
  const std::string group = scratch.write("group", "root:x:0:\nstaff:x:20:\nadmin:x:80:alice\n");
  const int status = Testing::inChild([&] {
    // The namespace has to come first: a bind made outside it would cover the account files of the
    // whole machine.
    if (!Testing::enterPrivateMountNamespace() ||
        ::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
      return 2;
    body();
    // Failures recorded in the child do not reach the parent's test result, so they have to travel
    // in the status.
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(status, 0) << "see the child's failures above";
}

TEST(Accounts, HomeFolderFromOneBufferWithoutRetry) {
  withFixtureAccounts([] {
    EXPECT_EQ(Accounts::homeFolder(501), "/Users/alice");
    EXPECT_EQ(Accounts::homeFolder(0), "/root");
    EXPECT_EQ(Accounts::homeFolder(999), std::nullopt);
    EXPECT_EQ(Accounts::homeFolder(504), std::nullopt) << "a record larger than 16,384 bytes is not retried";
  });
}

TEST(Accounts, MembershipCountsPrimaryAndListedGroups) {
  withFixtureAccounts([] {
    EXPECT_TRUE(Accounts::isMember(501, 80)) << "listed in the group";
    EXPECT_TRUE(Accounts::isMember(503, 80)) << "its primary group";
    EXPECT_FALSE(Accounts::isMember(502, 80));
    // The group file lists nobody under staff, so only bob's primary group can make this true.
    EXPECT_TRUE(Accounts::isMember(502, 20));
    EXPECT_FALSE(Accounts::isMember(999, 80)) << "no account";
  });
}

}  // namespace
