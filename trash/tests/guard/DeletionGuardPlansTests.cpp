/*
 * Tests how the guard judges candidates on disk and sorts them into plans. Nested candidates are
 * collapsed first, then single refusals, whole plans and the choice of Finder are checked on a
 * fixture with one item of the user's and one of another owner. Questions of permission are asked
 * in a child process running as that user, because root may remove almost anything. The child
 * reports through its exit status, where 0 means that everything held and other values tell which
 * step failed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/PropertyList.h"
#include "testsupport/Child.h"
#include "testsupport/Scratch.h"
#include "trash/DeletionGuard.h"

namespace {
using namespace TrashKit::DeletionGuard;
using TrashKit::DeletionCandidate;
using TrashKit::DeletionRefusal;

// A plain number is enough for chown and for the child's identity; no such account has to exist.
constexpr uid_t user = 4242;

std::vector<std::string> pathsOf(const std::vector<DeletionCandidate>& candidates) {
  std::vector<std::string> paths;
  for (const auto& candidate : candidates) paths.push_back(candidate.path);
  return paths;
}

// A candidate is dropped when a folder among the others already holds it. The third member says
// whether a candidate is a folder, and "/ab" survives beside "/a" since it only shares the first
// letters.
TEST(DeletionGuardPlans, CollapseNested) {
  const DeletionCandidate a{"/a", 1, true}, ab{"/a/b", 2, true}, abc{"/a/b/c", 3, false}, sibling{"/ab", 4, false};
  // The order of the input must not matter: the nested items come last, first and mixed.
  for (const auto& order : {std::vector{a, ab, abc}, std::vector{abc, ab, a}, std::vector{ab, abc, a}})
    EXPECT_EQ(pathsOf(collapseNested(order)), std::vector<std::string>{"/a"});
  EXPECT_EQ(pathsOf(collapseNested({sibling, a})), (std::vector<std::string>{"/a", "/ab"}));
  EXPECT_EQ(collapseNested({a, a}).size(), 2u) << "equal candidates are both kept";
  const DeletionCandidate fileA{"/a", 1, false};
  EXPECT_EQ(pathsOf(collapseNested({abc, fileA})), (std::vector<std::string>{"/a", "/a/b/c"})) << "a file holds nothing";
  // "/a/./b/x" is recognised as lying in "/a" only once its "." is removed.
  EXPECT_EQ(pathsOf(collapseNested({{"/a/./b/x", 0, false}, a})), std::vector<std::string>{"/a"}) << "normalised";
  EXPECT_EQ(pathsOf(collapseNested({{"/bb", 0, false}, {"/aa", 0, false}, {"/c", 0, false}})),
            (std::vector<std::string>{"/c", "/bb", "/aa"}))
      << "by length, stable";
  EXPECT_EQ(pathsOf(collapseNested({{"/ab", 0, false}, {"/\xC3\xA9\xC3\xA9\xC3\xA9", 0, false}})),
            (std::vector<std::string>{"/ab", "/\xC3\xA9\xC3\xA9\xC3\xA9"}))
      << "counted in characters, not bytes";
}

// Builds a small home owned by `user` next to an item that keeps the test runner's ownership, so
// the same question gets different answers for the two.
class GuardPlanTest : public ::testing::Test {
 protected:
  // The child has to pass through the scratch folder and the home, so both are opened for everyone
  // to enter. `roots` is not handed over, which is what makes it an item the user may not remove.
  void SetUp() override {
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(home.c_str(), 0755);
    ASSERT_EQ(::chown(home.c_str(), user, user), 0);
    ASSERT_EQ(::chown(mine.c_str(), user, user), 0);
  }
  // Fills in the fixture's home, database and audio folder so that a test states only what varies.
  // Tests that need another system owner or audio folder call refusal() directly.
  std::optional<DeletionRefusal> judge(const DeletionCandidate& candidate, bool assumingPermission = false) {
    return refusal(candidate, {.home = home,
                               .extensionDatabase = database,
                               .assumingPermission = assumingPermission,
                               .audioFolder = audio});
  }

  // This must stay the first member, because members are initialised in order of declaration and
  // those below create their files in it.
  Testing::ScratchFolder dir;
  const std::string home = dir.folder("Users/me");
  const std::string mine = dir.write("Users/me/mine", "x");
  const std::string roots = dir.write("System-owned/tool", "x");
  const std::string audio = dir.folder("Library/Audio");
  // Only a path is formed here; the fixture writes no file under it.
  const std::string database = dir / "db.plist";
};

TEST_F(GuardPlanTest, RefusalOnDisk) {
  EXPECT_EQ(judge({dir / "System-owned/gone", 0, false}), DeletionRefusal::missing);
  // `roots` is a file but the candidate says folder, so the disk no longer matches what was
  // planned.
  EXPECT_EQ(judge({roots, 0, true}), DeletionRefusal::typeChanged);
  ::symlink((dir / "System-owned").c_str(), (dir / "link").c_str());
  EXPECT_EQ(judge({dir / "link", 0, true}), DeletionRefusal::typeChanged) << "a link to a folder is no folder";
  EXPECT_EQ(judge({dir / "link", 0, false}), std::nullopt);
  // No ".ssh" is created here, yet the answer is not `missing`: the rules that go by the path come
  // before the look at the disk.
  EXPECT_EQ(judge({home + "/.ssh", 0, true}), DeletionRefusal::credentials);

  dir.write("Library/Audio/Plug.component/Contents/Info.plist",
            *Platform::PropertyList::encode(Platform::PropertyList::Dictionary{{"CFBundleIdentifier", "com.apple.x"}}));
  EXPECT_EQ(judge({dir / "Library/Audio/Plug.component", 0, true}), DeletionRefusal::systemPath);
  // No folder is made under this spelling, so a match can come only from comparing the text.
  const std::string shouting = dir / "LIBRARY/AUDIO";
  EXPECT_EQ(refusal({dir / "Library/Audio/Plug.component", 0, true},
                    {.home = home, .extensionDatabase = database, .audioFolder = shouting}),
            DeletionRefusal::systemPath)
      << "the audio folder is compared in any letter case";
  EXPECT_EQ(refusal({dir / "Library/Audio/Plug.component", 0, true},
                    {.home = home, .extensionDatabase = database, .systemOwner = user, .audioFolder = audio}),
            std::nullopt)
      << "owned by someone else than the system owner";

  dir.write("models/blobs/x");
  dir.folder("models/manifests-x");
  EXPECT_EQ(judge({dir / "models/blobs/x", 0, false}), DeletionRefusal::modelInOllama);

  EXPECT_EQ(Testing::asUser(user, user,
                            [&] {
                              // Each expectation has a bit of its own, so a status of 5 means that
                              // the first and the third failed. With permission assumed, the same
                              // item passes, which shows that permission was the sole objection.
                              return (judge({roots, 0, false}) == DeletionRefusal::notPermitted ? 0 : 1) |
                                     (judge({roots, 0, false}, true) == std::nullopt ? 0 : 2) |
                                     (judge({mine, 0, false}) == std::nullopt ? 0 : 4);
                            }),
            0);
}

TEST_F(GuardPlanTest, PlansAskTheHelperOnlyForWhatTheUserMayNotRemove) {
  const DeletionCandidate rootsItem{roots, 10, false}, myItem{mine, 5, false}, protectedItem{home + "/Desktop", 1, true};
  dir.folder("Users/me/Desktop");
  EXPECT_EQ(Testing::asUser(user, user,
                            [&] {
                              // The helper must be asked exactly once for three candidates: the
                              // protected folder is refused by rule and the user's own item needs
                              // no help.
                              int asked = 0;
                              const HelperTest helper = [&](const DeletionCandidate& c) {
                                ++asked;
                                return c.path == roots;
                              };
                              const auto planned = plan({protectedItem, myItem, rootsItem}, home, std::nullopt,
                                                        dir / "db.plist", helper);
                              if (planned.allowed != std::vector<DeletionCandidate>{myItem, rootsItem}) return 1;
                              if (planned.refused.size() != 1 || planned.refused[0].reason != DeletionRefusal::protectedFolder)
                                return 2;
                              if (asked != 1) return 3;
                              // The same item with a helper that declines ends as refused, so the
                              // helper's answer alone had allowed it before.
                              const auto off = plan({rootsItem}, home, std::nullopt, dir / "db.plist",
                                                    [](const DeletionCandidate&) { return false; });
                              if (!off.allowed.empty() || off.refused.at(0).reason != DeletionRefusal::notPermitted)
                                return 4;
                              return 0;
                            }),
            0);
}

// Finder is the way out only for an item the user may not remove and the helper will not take. The
// user's own item needs neither, and a helper that accepts comes before Finder.
TEST_F(GuardPlanTest, GoesByFinder) {
  const HelperTest takes = [](const DeletionCandidate&) { return true; };
  const HelperTest declines = [](const DeletionCandidate&) { return false; };
  EXPECT_EQ(Testing::asUser(user, user,
                            [&] {
                              if (goesByFinder({mine, 0, false}, home, std::nullopt, declines)) return 1;
                              // A rule refuses this path outright, and Finder must not become a
                              // way around the rule.
                              if (goesByFinder({home + "/.ssh/id", 0, false}, home, std::nullopt, declines)) return 2;
                              if (!goesByFinder({roots, 0, false}, home, std::nullopt, declines)) return 3;
                              if (goesByFinder({roots, 0, false}, home, std::nullopt, takes)) return 4;
                              return 0;
                            }),
            0);
}

}  // namespace
