/*
 * Checks how pending preference changes are merged into a property list file under a scratch
 * folder. setValue holds a change in memory, where value() already sees it; synchronize then
 * applies just the changed keys to what the file holds at that moment. The tests read the file
 * back on their own, so they judge the disk and not the object's view of it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <variant>

#include "platform/FileIO.h"
#include "platform/Preferences.h"
#include "platform/PropertyList.h"
#include "testsupport/Scratch.h"

namespace {
namespace PL = Platform::PropertyList;

// Needs a file that exists and has a dictionary at its root. The result is a copy, as the decoded
// value ends with this call.
PL::Dictionary stored(const std::string& path) {
  auto bytes = Platform::readWholeFile(path);
  auto value = PL::decode(bytes.value());
  return *value->as<PL::Dictionary>();
}

TEST(Preferences, SynchronizeWritesOnlyTheKeysSetOverWhatTheFileHoldsNow) {
  Testing::ScratchFolder scratch;
  Platform::Preferences preferences("com.example.app", scratch.path());
  EXPECT_EQ(preferences.path(), scratch / "Library/Preferences/com.example.app.plist");
  ASSERT_TRUE(preferences.synchronize());  // no file: an empty domain, nothing written
  EXPECT_FALSE(std::filesystem::exists(preferences.path()));

  preferences.setValue("mine", PL::Value(1));
  preferences.setValue("dropped", PL::Value(2));
  // The removal replaces the pending 2, so this key never reaches the file.
  preferences.setValue("dropped", std::nullopt);
  EXPECT_EQ(preferences.value("mine"), PL::Value(1));
  ASSERT_TRUE(preferences.synchronize());
  EXPECT_EQ(stored(preferences.path()), (PL::Dictionary{{"mine", 1}}));

  // The owner writes meanwhile; its keys survive ours and are read back.
  ASSERT_EQ(Platform::writeFileAtomically(preferences.path(), *PL::encode(PL::Dictionary{{"theirs", "x"}, {"mine", 1}}),
                                          0600),
            0);
  preferences.setValue("mine", PL::Value(3));
  ASSERT_TRUE(preferences.synchronize());
  EXPECT_EQ(stored(preferences.path()), (PL::Dictionary{{"mine", 3}, {"theirs", "x"}}));
  EXPECT_EQ(preferences.value("theirs"), PL::Value("x"));
}

TEST(Preferences, FileThatIsNoDictionaryIsNeverOverwrittenAndChangesAreDropped) {
  Testing::ScratchFolder scratch;
  Platform::Preferences preferences("d", scratch.path());
  // Plain text, and a well-formed list with an array at its root: neither gives a dictionary to
  // merge into.
  for (const std::string& damaged : {std::string("garbage"), *PL::encode(PL::Array{1})}) {
    scratch.write("Library/Preferences/d.plist", damaged);
    preferences.setValue("k", PL::Value(1));
    EXPECT_FALSE(preferences.synchronize());
    EXPECT_EQ(Platform::readWholeFile(preferences.path()).value(), damaged);
    EXPECT_FALSE(preferences.value("k"));
  }
}

}  // namespace
