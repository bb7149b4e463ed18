/*
 * Checks parts of the helper directly, without starting it as a service: how it finds its app
 * bundle, how it reads its settings from the environment, and how Service routes and answers a
 * call. The cases that change the environment run in a child and report through its exit status, 0
 * for a match, so the test program's own environment stays as it was. The Service cases build on a
 * default HelperContext and compare what dispatch returns, where an absent value means no reply at
 * all.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <set>

#include "HelperContext.h"
#include "Service.h"
#include "testsupport/Child.h"
#include "trash/PrivilegedTrash.h"

namespace {

namespace Plist = Platform::PropertyList;

// Three components are dropped and the rest must end in ".app": /x.app/a/b/KelvraHelper gives
// /x.app, so the folders between need not be Contents and MacOS. The suffix is matched with its
// case, and a path with too few components gives no bundle.
TEST(Helper, EnclosingAppBundleIsThreeLevelsUpAndEndsInApp) {
  const std::pair<const char*, std::optional<std::string>> rows[] = {
      {"/Applications/Kelvra.app/Contents/MacOS/KelvraHelper", "/Applications/Kelvra.app"},
      {"/Applications/Kelvra.App/Contents/MacOS/KelvraHelper", std::nullopt},
      {"/srv/build/helper/KelvraHelper", std::nullopt},
      {"/x.app/a/b/KelvraHelper", "/x.app"},
      {"/KelvraHelper", std::nullopt},
  };
  for (const auto& [executable, bundle] : rows) EXPECT_EQ(KelvraHelper::enclosingAppBundle(executable), bundle) << executable;
}

TEST(Helper, IdleIntervalIsThirtySecondsUnlessTheSettingGivesAPositiveNumber) {
  // A null setting means the variable is unset, which is a different case from an empty one; both
  // must give 30.
  const std::pair<const char*, double> rows[] = {
      {nullptr, 30.0}, {"", 30.0}, {"2.5", 2.5}, {"0", 30.0}, {"-4", 30.0}, {"soon", 30.0},
  };
  for (const auto& [setting, seconds] : rows) {
    // The environment is changed in a child, where no other thread reads it.
    const int status = Testing::inChild([setting = setting, seconds = seconds] {
      if (setting) ::setenv("KELVRA_HELPER_IDLE_SECONDS", setting, 1);
      else ::unsetenv("KELVRA_HELPER_IDLE_SECONDS");
      // Comparing doubles exactly works here because 2.5 and 30.0 both have exact binary forms.
      return KelvraHelper::HelperContext::ofThisProcess().idleSeconds == seconds ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << (setting ? setting : "(unset)");
  }
}

TEST(Helper, RestartableServicesAreTheCompiledInOnesUnlessTheSettingNamesAnExecutable) {
  const std::pair<const char*, const char*> rows[] = {
      {nullptr, "/usr/libexec/dasd"}, {"", "/usr/libexec/dasd"}, {"/kelvra/sleep", "/kelvra/sleep"}};
  for (const auto& [setting, executable] : rows) {
    // The bindings are copied by init-capture because a plain capture cannot name a structured
    // binding before C++20.
    const int status = Testing::inChild([setting = setting, executable = executable] {
      if (setting) ::setenv("KELVRA_RESTARTABLE_SERVICE", setting, 1);
      else ::unsetenv("KELVRA_RESTARTABLE_SERVICE");
      const auto services = KelvraHelper::HelperContext::ofThisProcess().restartableServices;
      // The size check proves that the setting replaces the compiled-in entry: with /kelvra/sleep
      // set, keeping /usr/libexec/dasd beside it would make two.
      return services.size() == 1 && services.contains(executable) ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << (setting ? setting : "(unset)");
  }
}

TEST(Helper, VersionIsEmptyWithoutAnEmbeddedInfoPlist) {
  // The test program carries no Info.plist; the helper's own answer is tested end to end.
  const KelvraHelper::HelperContext context;
  const KelvraHelper::Service service(context, 501, "/Users/alice");
  std::optional<std::string> version;
  service.helperVersion([&](std::string v) { version = std::move(v); });
  // An optional that was never filled differs from one holding an empty string, so this also
  // proves that the reply came before helperVersion returned.
  EXPECT_EQ(version, "");
  EXPECT_EQ(service.dispatch({std::string(TrashKit::PrivilegedTrash::Selector::helperVersion), {}}),
            Plist::Array{Plist::Value(std::string())});
}

TEST(Helper, EveryMethodOfTheInterfaceRoutesOnceAndOthersAreNotServed) {
  // Collecting the selectors lets the match be checked both ways: each route is in the interface,
  // and each method has a route.
  std::set<std::string_view> selectors;
  for (const auto& route : KelvraHelper::Service::routes()) {
    EXPECT_TRUE(selectors.insert(route.selector).second) << route.selector << " has two rows";
    EXPECT_TRUE(TrashKit::PrivilegedTrash::interface().find(route.selector) != nullptr) << route.selector;
  }
  for (const auto& method : TrashKit::PrivilegedTrash::methods())
    EXPECT_TRUE(selectors.contains(method.selector)) << method.selector << " has no route";
  const KelvraHelper::HelperContext context;
  EXPECT_EQ(KelvraHelper::Service(context, 501, "/Users/alice").dispatch({"frobnicate:reply:", {}}), std::nullopt);
}

TEST(Helper, ACallTakesRoomForItsAnswerBeforeAnythingIsDone) {
  // No ledger: a call that went on to move anything would fail loudly.
  const KelvraHelper::HelperContext context;
  const KelvraHelper::Service service(context, 501, "/Users/alice");
  std::vector<std::uint64_t> asked;
  const Plist::Allowance refusing = [&](std::uint64_t bytes) {
    asked.push_back(bytes);
    return false;
  };
  const Plist::Array paths(3, Plist::Value("/Library/Caches/x"));
  EXPECT_EQ(service.dispatch({std::string(TrashKit::PrivilegedTrash::Selector::moveToTrash),
                              {Plist::Value(paths), Plist::Value(Plist::Array{Plist::Value(false)})}},
                             refusing),
            std::nullopt);
  // One request covers the whole call: three paths ask once for three rows, where asking path by
  // path would leave several elements here.
  EXPECT_EQ(asked, std::vector<std::uint64_t>{3 * KelvraHelper::Service::answerBytesPerRow}) << "a row per path";
  EXPECT_TRUE(service.dispatch({std::string(TrashKit::PrivilegedTrash::Selector::helperVersion), {}}, refusing));
  EXPECT_EQ(asked.size(), 1u) << "a call without lists takes nothing";
}

}  // namespace
