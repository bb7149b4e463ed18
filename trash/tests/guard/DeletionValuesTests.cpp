#include <gtest/gtest.h>

#include <unordered_set>

#include "trash/DeletionPlan.h"

namespace {
using namespace TrashKit;

TEST(DeletionRefusal, CasesKeepTheirOrderIdentifiersAndSentences) {
  const std::pair<const char*, const char*> rows[] = {
      {"systemPath", "Part of macOS. Removing it would break the system."},
      {"protectedFolder", "A standard folder. Its contents can be removed, but the folder itself stays."},
      {"keychain", "Your keychain. Deleting it would lock you out of saved passwords."},
      {"iCloud", "Stored in the cloud. Deleting it here would remove it from every device."},
      {"volumeRoot", "The top of a disk."},
      {"ownApplication", "This app."},
      {"missing", "No longer on disk. It may already have been removed."},
      {"typeChanged", "Changed since the scan: a file is now a folder, or the reverse. Scan again."},
      {"notPermitted",
       "Only an administrator can move this: it belongs to another user or to the system. Allow Kelvra's "
       "administrator helper in Settings, under Permissions, or show it in Finder and press Command-Delete there."},
      {"inTrash", "Already in the Trash. Empty the Trash in Finder to remove it for good."},
      {"insidePackage",
       "Inside an app or a library, and part of it: taking it out would break the whole. Move the app itself, or "
       "tidy the library in the app that keeps it."},
      {"carriesSystemExtension",
       "An app with a system extension, which macOS removes only when Finder moves the app to the Trash. Moved "
       "from here, the extension would keep running: show the app in Finder and press Command-Delete there."},
      {"modelInOllama",
       "Part of a model Ollama keeps. Moved on its own, it breaks the model and Ollama's own way of removing it: "
       "remove the model with ollama rm, or in Msty, as the Velloran shows."},
      {"ownRecords",
       "Kelvra's own records: the list Recently Removed puts things back from, and the snapshots of earlier "
       "scans. Kelvra keeps them for as long as it is installed."},
      {"ownSettings", nullptr},
      {"otherAccount",
       "In another account's home folder. Kelvra leaves other people's files alone: to tidy it, log in to that "
       "account."},
      {"credentials",
       "Keys and sign-ins that SSH, GPG and cloud tools read from here. They take almost no space, and without "
       "them SSH, Git signing and cloud logins stop working. A lost private key cannot be recovered."},
  };
  ASSERT_EQ(std::size(rows), static_cast<size_t>(deletionRefusalCount));
  for (int i = 0; i < deletionRefusalCount; ++i) {
    const auto refusal = static_cast<DeletionRefusal>(i);
    EXPECT_EQ(identifier(refusal), rows[i].first);
    EXPECT_EQ(deletionRefusal(rows[i].first), refusal);
    if (rows[i].second) {
      EXPECT_EQ(explanation(refusal), rows[i].second) << rows[i].first;
    }
  }
  const std::string_view settings = explanation(DeletionRefusal::ownSettings);
  EXPECT_NE(settings.find("settings"), std::string_view::npos);
  EXPECT_NE(settings.find("for as long as it is installed."), std::string_view::npos);
}

TEST(DeletionRefusal, IdentifierMatchIsExact) {
  EXPECT_EQ(deletionRefusal("iCloud"), DeletionRefusal::iCloud);
  for (const char* text : {"icloud", "ICLOUD", "SystemPath", "systemPath ", "", "refused"})
    EXPECT_EQ(deletionRefusal(text), std::nullopt) << text;
}

TEST(DeletionCandidate, EqualityAndHashUseAllThreeFields) {
  const DeletionCandidate a{"/Users/me/a", 10, false};
  EXPECT_EQ(a, (DeletionCandidate{"/Users/me/a", 10, false}));
  EXPECT_NE(a, (DeletionCandidate{"/Users/me/a", 11, false}));
  EXPECT_NE(a, (DeletionCandidate{"/Users/me/a", 10, true}));
  EXPECT_NE(a, (DeletionCandidate{"/Users/me/./a", 10, false}));  // paths are compared as text
  const std::unordered_set<DeletionCandidate> set{a, {"/Users/me/a", 10, false}, {"/Users/me/a", 10, true}};
  EXPECT_EQ(set.size(), 2u);
}

class DeletionPlanTest : public ::testing::Test {
 protected:
  const DeletionCandidate small{"/Users/me/small", 5, false};
  const DeletionCandidate large{"/Users/me/large", 1'000'000'000'000, true};
  const DeletionCandidate locked{"/System/x", 7, false};
  const DeletionPlan plan{{small, large}, {{locked, DeletionRefusal::systemPath}}};
};

TEST_F(DeletionPlanTest, TotalsOnlyAllowedItems) {
  EXPECT_EQ(plan.totalBytes(), 1'000'000'000'005);
  EXPECT_FALSE(plan.isEmpty());
  const DeletionPlan allRefused{{}, {{locked, DeletionRefusal::systemPath}}};
  EXPECT_TRUE(allRefused.isEmpty());
  EXPECT_EQ(allRefused.totalBytes(), 0);
}

TEST_F(DeletionPlanTest, LeavingOutKeepsOrderAndRefusals) {
  EXPECT_EQ(plan.leavingOut([](const DeletionCandidate&) { return false; }), plan);
  const DeletionPlan none = plan.leavingOut([](const DeletionCandidate&) { return true; });
  EXPECT_TRUE(none.isEmpty());
  EXPECT_EQ(none.refused, plan.refused);
  const DeletionPlan some = plan.leavingOut([](const DeletionCandidate& c) { return c.isDirectory; });
  EXPECT_EQ(some.allowed, std::vector<DeletionCandidate>{small});
  EXPECT_EQ(some.refused, plan.refused);  // left-out items are not refused
}

}  // namespace
