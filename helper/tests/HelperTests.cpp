#include <gtest/gtest.h>

#include "Helper.h"
#include "Service.h"

namespace {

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

TEST(Helper, VersionIsEmptyWithoutAnEmbeddedInfoPlist) {
  // The test program carries no Info.plist; the helper's own answer is tested end to end.
  std::optional<std::string> version;
  KelvraHelper::Service(501, "/Users/alice").helperVersion([&](std::string v) { version = std::move(v); });
  EXPECT_EQ(version, "");
}

}  // namespace
