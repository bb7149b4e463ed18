/*
 * Runs the guard's checks that look at the disk against small folder trees built in a scratch
 * folder. Each test lays out files, asks a check, then changes one thing, such as the owner, the
 * size or a marker file, and asks again, so the two answers pin down what decides. The order of
 * the steps therefore matters, because later expectations build on files written earlier. Several
 * expectations depend on ownership and need the scratch files to belong to user 0.
 */
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/PropertyList.h"
#include "testsupport/Scratch.h"
#include "trash/DeletionGuard.h"
#include "trash/DeletionGuardChecks.h"

namespace {
using namespace TrashKit::DeletionGuard;
using Platform::PropertyList::Dictionary;
using Platform::PropertyList::Value;

// An XML Info.plist naming `identifier`, padded with blanks to exactly `size` bytes when given.
std::string infoPlist(const std::string& identifier, size_t size = 0) {
  std::string xml = *Platform::PropertyList::encode(Value(Dictionary{{"CFBundleIdentifier", identifier}}),
                                                   Platform::PropertyList::Format::xml);
  // The blanks go just before the closing tag, so the text stays well-formed XML. A document of
  // 300 bytes asked to be 1000 gets 700 blanks, and one that is already long enough is left alone.
  if (size > xml.size()) xml.insert(xml.rfind("</plist>"), std::string(size - xml.size(), ' '));
  return xml;
}

TEST(DeletionGuardChecks, ApplesAudioBundles) {
  Testing::ScratchFolder dir;
  const std::string bundle = dir.folder("Audio/Plug.component");
  // The mixed case shows that the identifier's prefix is matched in any letter case.
  dir.write("Audio/Plug.component/Contents/Info.plist", infoPlist("COM.Apple.audio.plug"));
  EXPECT_TRUE(isApplesAudioBundle(bundle, 0));
  // The bundle is the same as in the line before; only the owner asked for differs, so the refusal
  // can come from nothing else.
  EXPECT_FALSE(isApplesAudioBundle(bundle, 4242)) << "owned by someone else than the owner asked for";

  dir.write("Audio/Plug.component/Contents/Info.plist", infoPlist("com.example.plug"));
  EXPECT_FALSE(isApplesAudioBundle(bundle, 0));

  // Both padded files hold a valid Apple identifier, so the size limit alone separates the two
  // answers.
  dir.write("Audio/Plug.component/Contents/Info.plist", infoPlist("com.apple.plug", 1'000'000));
  EXPECT_TRUE(isApplesAudioBundle(bundle, 0)) << "exactly 1,000,000 bytes are read";
  dir.write("Audio/Plug.component/Contents/Info.plist", infoPlist("com.apple.plug", 1'000'001));
  EXPECT_FALSE(isApplesAudioBundle(bundle, 0)) << "one byte more is not";

  dir.write("Audio/Plug.component/Contents/Info.plist", "not a property list");
  EXPECT_FALSE(isApplesAudioBundle(bundle, 0));
  EXPECT_FALSE(isApplesAudioBundle(dir / "Audio/missing", 0));

  dir.write("Audio/Real/Contents/Info.plist", infoPlist("com.apple.plug"));
  // "Audio/Linked" is a real folder, and only its "Contents" is a link, leading to a plist that
  // names an Apple identifier. The check must notice a link in the middle of the path and not just
  // at its ends.
  dir.folder("Audio/Linked");
  ASSERT_EQ(::symlink((dir / "Audio/Real/Contents").c_str(), (dir / "Audio/Linked/Contents").c_str()), 0);
  EXPECT_FALSE(isApplesAudioBundle(dir / "Audio/Linked", 0)) << "a link on the way";
}

TEST(DeletionGuardChecks, AnotherOwnersInfoPlistIsNeverRead) {
  Testing::ScratchFolder dir;
  const std::string bundle = dir.folder("Audio/Plug.component");
  const std::string plist = dir.write("Audio/Plug.component/Contents/Info.plist", infoPlist("com.apple.plug"));
  // Every read of the file shows as an access event.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, plist.c_str(), IN_ACCESS), 0);
  // The watch is non-blocking, so with no event waiting read fails at once and this gives false
  // instead of hanging. Events that were read are used up, so each call tells only about the time
  // since the last one.
  const auto wasRead = [&] {
    alignas(inotify_event) char events[4096];
    return ::read(watch, events, sizeof events) > 0;
  };
  ASSERT_EQ(::chown(plist.c_str(), 4242, 4242), 0);
  EXPECT_FALSE(isApplesAudioBundle(bundle, 0));
  EXPECT_FALSE(wasRead()) << "judged by its owner before a byte of it was read";
  // A change of owner raises no access event, so what the watch reports below comes from reading
  // the file.
  ASSERT_EQ(::chown(plist.c_str(), 0, 0), 0);
  EXPECT_TRUE(isApplesAudioBundle(bundle, 0));
  // Without this second half the earlier "not read" would prove little, since a watch that never
  // fires would pass it too.
  EXPECT_TRUE(wasRead()) << "the watch sees reads";
  ::close(watch);
}

// A blob counts as part of a model store only when the folder holding "blobs" also has an entry
// whose name goes on after "manifests", as "manifests-registry" does. The same blob is asked about
// before and after that entry is made.
TEST(DeletionGuardChecks, ModelStores) {
  Testing::ScratchFolder dir;
  dir.write("models/blobs/sha256-1", "x");
  dir.write("models/manifests/x", "x");
  EXPECT_FALSE(isPartOfOllamaModel(dir / "models/blobs/sha256-1")) << "an entry named manifests alone does not count";
  dir.folder("models/manifests-registry");
  EXPECT_TRUE(isPartOfOllamaModel(dir / "models/blobs/sha256-1"));
  EXPECT_TRUE(isPartOfOllamaModel(dir / "models/manifests-registry"));
  EXPECT_FALSE(isPartOfOllamaModel(dir / "models")) << "the store itself is entered by no component";
  EXPECT_FALSE(isPartOfOllamaModel(dir / "elsewhere/blobs/x"));
  EXPECT_FALSE(isPartOfOllamaModel("/"));
  EXPECT_FALSE(isUbiquitous(dir / "models"));
}

TEST(DeletionGuardChecks, BundlesNamedByIdentifier) {
  Testing::ScratchFolder dir;
  const std::string data = dir.write("Library/Containers/com.example.app/Data/file", "x");
  EXPECT_FALSE(isInsideBundleNamedByIdentifier(data)) << "a data folder without a bundle marker";
  // Each marker gets a scratch folder of its own, so that a marker left by an earlier round cannot
  // make a later one pass.
  for (const char* marker : {"Contents/Info.plist", "Info.plist", "Resources/Info.plist"}) {
    Testing::ScratchFolder other;
    const std::string item = other.write("Library/Caches/com.example.tool.bundle/x", "x");
    other.write(std::string("Library/Caches/com.example.tool.bundle/") + marker, "x");
    EXPECT_TRUE(isInsideBundleNamedByIdentifier(item)) << marker;
    EXPECT_FALSE(isInsideBundleNamedByIdentifier(other / "Library/Caches/com.example.tool.bundle"))
        << "the item itself never counts";
  }
  // The path asked about stays the same as at the start; the marker alone turns the answer.
  dir.write("Library/Containers/com.example.app/Contents/Info.plist", "x");
  EXPECT_TRUE(isInsideBundleNamedByIdentifier(data));
  dir.write("Applications/Tool.app/Contents/Info.plist", "x");
  EXPECT_FALSE(isInsideBundleNamedByIdentifier(dir / "Applications/Tool.app/Contents/x"))
      << "a package not named by identifier is the path rule's business";
}

}  // namespace
