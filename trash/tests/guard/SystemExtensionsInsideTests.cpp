#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "platform/PropertyList.h"
#include "testsupport/Child.h"
#include "testsupport/Scratch.h"
#include "testsupport/Watchdog.h"
#include "trash/SystemExtensionsInside.h"

namespace {
using TrashKit::SystemExtensionsInside::installed;
namespace PL = Platform::PropertyList;
using Strings = std::vector<std::string>;

PL::Dictionary entry(std::optional<std::string> identifier, std::optional<std::string> state,
                     std::optional<std::string> originPath = std::nullopt,
                     std::optional<std::string> bundlePath = std::nullopt) {
  PL::Dictionary e;
  if (identifier) e["identifier"] = *identifier;
  if (state) e["state"] = *state;
  if (originPath) e["originPath"] = *originPath;
  if (bundlePath) e["container"] = PL::Dictionary{{"bundlePath", *bundlePath}};
  return e;
}

std::string plist(const PL::Value& value, PL::Format format = PL::Format::binary) {
  std::optional<std::string> bytes = PL::encode(value, format);
  EXPECT_TRUE(bytes);
  return bytes.value_or("");
}

class SystemExtensionsInsideTest : public ::testing::Test {
 protected:
  Testing::ScratchFolder dir;

  // An app at `relative` carrying extensions named `name`.systemextension, each with the
  // given identifier in its Info.plist (none: no Info.plist).
  std::string app(const std::string& relative,
                  const std::vector<std::pair<std::string, std::optional<std::string>>>& extensions) {
    const std::string path = dir.folder(relative);
    for (const auto& [name, identifier] : extensions) {
      const std::string extension = relative + "/Contents/Library/SystemExtensions/" + name;
      dir.folder(extension);
      if (identifier)
        dir.write(extension + "/Contents/Info.plist",
                  plist(PL::Dictionary{{"CFBundleIdentifier", *identifier}}, PL::Format::xml));
    }
    return path;
  }

  std::string extensionPath(const std::string& app, const std::string& name) {
    return app + "/Contents/Library/SystemExtensions/" + name;
  }

  std::string database(const PL::Array& entries, PL::Format format = PL::Format::binary,
                       const std::string& name = "db.plist") {
    return dir.write(name, plist(PL::Dictionary{{"extensions", entries}}, format));
  }
};

TEST_F(SystemExtensionsInsideTest, CarriedExtensionsInNameOrder) {
  const std::string tool = app("Tool.app", {{"B.systemextension", "com.example.b"},
                                            {"A.systemextension", std::nullopt},
                                            {"C.SYSTEMEXTENSION", "com.example.c"},
                                            {"Helper.xpc", "com.example.xpc"}});
  dir.write("Tool.app/Contents/Library/SystemExtensions/notes.txt", "x");
  const std::string unreadable = dir.write("garbage.plist", "not a property list");
  EXPECT_EQ(installed(tool, unreadable), (Strings{"A", "com.example.b"}));
}

TEST_F(SystemExtensionsInsideTest, ABadInfoPlistFallsBackToTheName) {
  const std::string tool = app("Tool.app", {{"Big.systemextension", std::nullopt},
                                            {"Linked.systemextension", std::nullopt},
                                            {"Odd.systemextension", std::nullopt},
                                            {"Pipe.systemextension", std::nullopt}});
  const std::string base = "Tool.app/Contents/Library/SystemExtensions/";
  // Read as root from a bundle anyone may build: no FIFO, link or huge file is followed.
  std::string big = plist(PL::Dictionary{{"CFBundleIdentifier", "com.example.big"},
                                              {"Padding", std::string(1'000'000, 'x')}},
                               PL::Format::xml);
  dir.write(base + "Big.systemextension/Contents/Info.plist", big);
  const std::string elsewhere =
      dir.write("elsewhere.plist", plist(PL::Dictionary{{"CFBundleIdentifier", "com.example.linked"}}));
  dir.folder(base + "Linked.systemextension/Contents");
  ASSERT_EQ(::symlink(elsewhere.c_str(), (dir / (base + "Linked.systemextension/Contents/Info.plist")).c_str()), 0);
  dir.write(base + "Odd.systemextension/Contents/Info.plist", plist(PL::Dictionary{{"CFBundleIdentifier", 7}}));
  dir.folder(base + "Pipe.systemextension/Contents");
  ASSERT_EQ(::mkfifo((dir / (base + "Pipe.systemextension/Contents/Info.plist")).c_str(), 0644), 0);

  Testing::Watchdog watchdog(30, "an Info.plist that is a FIFO");
  const std::string unreadable = dir.write("garbage.plist", "{");
  EXPECT_EQ(installed(tool, unreadable), (Strings{"Big", "Linked", "Odd", "Pipe"}));
}

TEST_F(SystemExtensionsInsideTest, ActivatedStatesDecide) {
  const std::string tool = app("Tool.app", {{"Net.systemextension", "com.example.net"}});
  const struct {
    std::optional<std::string> state;
    Strings expected;
  } rows[] = {
      {"activated_enabled", {"com.example.net"}},
      {"activated_waiting_for_user", {"com.example.net"}},
      {"terminated_waiting_to_uninstall_on_reboot", {}},
      {"Activated_enabled", {}},
      {std::nullopt, {}},
  };
  for (const auto& row : rows) {
    const std::string db = database({entry("com.example.other", "activated_enabled"),
                                     entry("com.example.net", row.state)});
    EXPECT_EQ(installed(tool, db), row.expected) << row.state.value_or("(no state)");
  }
  EXPECT_EQ(installed(tool, database({entry("com.example.other", "activated_enabled")})), Strings{})
      << "an extension the database does not list";
  EXPECT_EQ(installed(tool, dir / "absent/db.plist"), Strings{});
}

TEST_F(SystemExtensionsInsideTest, OriginPathMatchesAfterStandardising) {
  const std::string tool = app("Tool.app", {{"A.systemextension", "com.example.a"},
                                            {"B.systemextension", "com.example.b"}});
  const std::string origin = tool + "/Contents/./Library/SystemExtensions/../SystemExtensions/B.systemextension";
  EXPECT_EQ(installed(tool, database({entry(std::nullopt, "activated_enabled", origin)})), Strings{"com.example.b"});
  // The comparison is exact: another letter case names another path.
  const std::string upper = tool + "/Contents/Library/SystemExtensions/b.systemextension";
  EXPECT_EQ(installed(tool, database({entry(std::nullopt, "activated_enabled", upper)})), Strings{});
}

TEST_F(SystemExtensionsInsideTest, AnAppWithoutExtensionsNeverReadsTheDatabase) {
  const std::string plain = app("Plain.app", {});
  const std::string unreadable = dir.write("garbage.plist", "{");
  EXPECT_EQ(installed(plain, unreadable), Strings{});
  EXPECT_EQ(installed(dir.folder("NotAnApp"), dir / "absent.plist"), Strings{});
}

TEST_F(SystemExtensionsInsideTest, UnreadableDatabasesCountEverythingCarried) {
  const std::string tool = app("Tool.app", {{"Net.systemextension", "com.example.net"}});
  const Strings all{"com.example.net"};
  EXPECT_EQ(installed(tool, dir.write("text.plist", "hello")), all);
  EXPECT_EQ(installed(tool, dir.write("array.plist", plist(PL::Array{PL::Dictionary{}}))), all);
  EXPECT_EQ(installed(tool, dir.folder("folder.plist")), all);
  // Missing, or a component of the path is no folder: nothing is active.
  EXPECT_EQ(installed(tool, dir / "absent.plist"), Strings{});
  EXPECT_EQ(installed(tool, dir / "text.plist/db.plist"), Strings{});
  // Readable, but with no activated entries.
  EXPECT_EQ(installed(tool, dir.write("empty.plist", plist(PL::Dictionary{}))), Strings{});
  EXPECT_EQ(installed(tool, dir.write("odd.plist", plist(PL::Dictionary{{"extensions", "none"}}))), Strings{});
}

TEST_F(SystemExtensionsInsideTest, ADatabaseThatCannotBeStattedCountsAsUnreadable) {
  const std::string tool = app("Tool.app", {{"Net.systemextension", "com.example.net"}});
  const std::string db = database({}, PL::Format::binary, "closed/db.plist");
  ASSERT_EQ(::chmod((dir / "closed").c_str(), 0700), 0);
  const int status = Testing::asUser(65534, 65534, [&] {
    return installed(tool, db) == Strings{"com.example.net"} ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(installed(tool, db), Strings{});  // root may read it: no entries
}

TEST_F(SystemExtensionsInsideTest, FolderFormReadsTheDatabaseAlone) {
  const std::string apps = dir.folder("Apps");
  app("Apps/Unlisted.app", {{"U.systemextension", "com.example.unlisted"}});  // carried, but not in the database
  dir.folder("AppsMore");
  std::string shouting = apps;
  std::transform(shouting.begin(), shouting.end(), shouting.begin(), ::toupper);
  const std::string loose = apps + "/Tool.app/Contents/Library/SystemExtensions/X.systemextension";
  const std::string db = database({
      entry("com.example.one", "activated_enabled", std::nullopt, shouting + "/Tool.app"),
      entry("com.example.sibling", "activated_enabled", dir / "AppsMore/Other.app"),
      entry(std::nullopt, "activated_enabled", loose),
      entry("com.example.off", "terminated", apps + "/Tool.app"),
      entry("com.example.itself", "activated_enabled", std::nullopt, apps),
      entry("com.example.one", "activated_enabled", apps + "/./Tool.app"),
  });
  EXPECT_EQ(installed(apps, db), (Strings{"com.example.one", loose, "com.example.itself", "com.example.one"}));
  EXPECT_EQ(installed(apps + "/", db), (Strings{"com.example.one", loose, "com.example.itself", "com.example.one"}));
}

TEST_F(SystemExtensionsInsideTest, FolderFormWithAnUnreadableDatabaseLooksOneLevelDown) {
  app("Apps/Top.app", {{"T.systemextension", "com.example.top"}});
  app("Apps/Sub/Inner.APP", {{"I.systemextension", "com.example.inner"}});
  app("Apps/Sub/Deeper/Deep.app", {{"D.systemextension", "com.example.deep"}});
  app("Apps/Quiet.app", {});
  dir.write("Apps/file.txt", "x");
  Strings found = installed(dir / "Apps", dir.write("garbage.plist", "{"));
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (Strings{"com.example.inner", "com.example.top"}));
}

class SystemExtensionsCache : public SystemExtensionsInsideTest,
                              public ::testing::WithParamInterface<PL::Format> {};

// Rewrites a file in place with bytes of the same length and puts its modification time
// back: inode, size and time stay, so its stamp is unchanged.
void rewriteKeepingStamp(const std::string& path, const std::string& from, const std::string& to) {
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  std::string bytes(static_cast<size_t>(before.st_size), '\0');
  int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::read(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  const size_t at = bytes.find(from);
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at, from.size(), to);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  ASSERT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(after.st_size, before.st_size);
}

TEST_P(SystemExtensionsCache, UnchangedFilesComeFromTheCacheChangedOnesAreReadAgain) {
  const std::string tool = app("Tool.app", {{"Net.systemextension", "com.example.net"}});
  const std::string db = database({entry("com.example.net", "activated_enabled")}, GetParam());
  const std::string other = database({}, GetParam(), "other.plist");
  EXPECT_EQ(installed(tool, db), Strings{"com.example.net"});

  rewriteKeepingStamp(db, "activated_enabled", "xctivated_enabled");
  EXPECT_EQ(installed(tool, db), Strings{"com.example.net"}) << "an unchanged stamp must be served from the cache";

  ASSERT_EQ(::utimensat(AT_FDCWD, db.c_str(), nullptr, 0), 0);  // touch
  EXPECT_EQ(installed(tool, db), Strings{}) << "a touched file must be read again";

  rewriteKeepingStamp(db, "xctivated_enabled", "activated_enabled");
  EXPECT_EQ(installed(tool, other), Strings{});
  EXPECT_EQ(installed(tool, db), Strings{"com.example.net"}) << "another path in between replaces the cache";
}

INSTANTIATE_TEST_SUITE_P(Formats, SystemExtensionsCache, ::testing::Values(PL::Format::binary, PL::Format::xml),
                         [](const auto& info) { return info.param == PL::Format::binary ? "binary" : "xml"; });

TEST_F(SystemExtensionsInsideTest, ConcurrentCallersAgree) {
  Testing::Watchdog watchdog(60, "concurrent extension look-ups");
  const std::string tool = app("Tool.app", {{"Net.systemextension", "com.example.net"}});
  const std::string db = database({entry("com.example.net", "activated_enabled")});
  const std::string plain = database({}, PL::Format::xml, "plain.plist");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        const bool active = (i + t) % 2 == 0;
        if (installed(tool, active ? db : plain) != (active ? Strings{"com.example.net"} : Strings{})) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
