/*
 * Checks how a folder is told to be a package. A bare name is judged by its extension alone, while
 * a node is also judged by its parent and children, because an app's identifier such as
 * com.example.app ends like a package name. Such a node inside one of the per-app folders counts
 * as a container unless its contents show a bundle.
 */
#include <gtest/gtest.h>

#include "diskscan/Packages.h"

namespace {
using namespace DiskScanKit::Packages;

TEST(Packages, Tables) {
  EXPECT_EQ(extensions().size(), 53u);
  for (const char* e : {"app", "appex", "systemextension", "migratedphotolibrary", "dtbase2", "vst3", "key",
                        "textbundle", "backupdb", "xcodeproj"})
    EXPECT_TRUE(extensions().contains(e)) << e;
  // Extensions are lower-cased before the lookup, as Tool.APP shows further down, so an entry with
  // a capital or a dot could not be matched.
  for (const std::string& e : extensions()) {
    EXPECT_EQ(e.find('.'), std::string::npos) << e;
    for (char c : e) EXPECT_FALSE(c >= 'A' && c <= 'Z') << e;
  }
  EXPECT_EQ(identifierFolders(),
            (std::set<std::string, std::less<>>{"Containers", "Group Containers", "Application Support", "Caches",
                                                "Logs", "HTTPStorages", "WebKit"}));
}

TEST(Packages, IsPackageNamed) {
  // The Kelvin sign literal is split before "ey" because e is a hex digit and would otherwise be
  // read as part of the escape.
  const std::pair<const char*, bool> rows[] = {
      {"Tool.APP", true},       {".app", false},         {"app", false},           {"Tool.", false},
      {"Tool", false},          {"archive.tar.app", true}, {"backup.tar", false},  {"My.backup", true},
      {"Photos.photoslibrary", true}, {"Plugin.VST3", true}, {"a.b.c", false},     {"", false},
      {"Tool.\xE2\x84\xAA" "ey", true},  // a Kelvin sign lower-cases to "k"
      {"Tool.\xC3\xA4pp", false},
  };
  for (const auto& [name, package] : rows) EXPECT_EQ(isPackage(name), package) << name;
  // A slice of a longer text is judged on its own.
  const std::string_view path = "/Applications/Tool.app/Contents";
  // The slice starts after the 14 characters of "/Applications/" and covers the 8 of "Tool.app";
  // reading past its end would meet "/Contents".
  EXPECT_TRUE(isPackage(path.substr(14, 8)));
}

TEST(Packages, IsNamedByIdentifier) {
  const std::pair<const char*, bool> rows[] = {
      {"com.example", false},       {"com.example.x", true},       {"com.example.x.", false},
      {"Com.example.x", false},     {"com2.example.x", false},     {"com.example.Tool-2_b", true},
      {"com.exa mple.x", false},    {"com.ex\xC3\xA9mple.x", false}, {".com.example.x", false},
      {"com..example.x", false},    {"", false},                    {"a.b.c.d.e", true},
      {"com.example.app", true},    {"com.example.x/y", false},
  };
  // An identifier needs at least three parts, none of them empty. The first takes lower-case
  // letters only, so com2 fails, while a later one may hold capitals, digits, hyphens and
  // underscores.
  for (const auto& [name, identifier] : rows) EXPECT_EQ(isNamedByIdentifier(name), identifier) << name;
}

TEST(Packages, IsContainerName) {
  for (const std::string& folder : identifierFolders())
    EXPECT_TRUE(isContainerName("com.example.app", folder)) << folder;
  EXPECT_FALSE(isContainerName("com.example.app", "containers"));
  EXPECT_FALSE(isContainerName("com.example.app", "Library"));
  EXPECT_FALSE(isContainerName("com.example.app", std::nullopt));
  EXPECT_FALSE(isContainerName("Example.app", "Containers"));
}

TEST(Packages, NodesNamedByIdentifierInsidePerAppFolders) {
  using DiskScanKit::FileNode;
  // A child does not keep its parent alive, so the caller must hold the returned parent for as
  // long as the parent matters.
  auto folder = [](std::string_view name, const FileNode::Ptr& parent = nullptr) {
    auto node = std::make_shared<FileNode>(name, true);
    if (parent) parent->addChild(node);
    return node;
  };
  const auto containers = folder("Containers");
  const auto data = folder("com.example.app", containers);
  folder("Data", data);
  folder("Library", data);
  EXPECT_TRUE(isContainerNamedByIdentifier(*data));
  EXPECT_FALSE(isPackage(*data));

  // The Contents child outweighs both the Data child and the parent's name.
  const auto bundle = folder("com.example.app", containers);
  folder("Data", bundle);
  folder("Contents", bundle);
  EXPECT_FALSE(isContainerNamedByIdentifier(*bundle));
  EXPECT_TRUE(isPackage(*bundle));

  // With no children to go by, the parent's name decides for a container.
  const auto unread = folder("com.example.app", containers);
  EXPECT_TRUE(isContainerNamedByIdentifier(*unread));
  EXPECT_FALSE(isPackage(*unread));

  const auto applications = folder("Applications");
  const auto app = folder("com.example.app", applications);
  EXPECT_FALSE(isContainerNamedByIdentifier(*app));
  EXPECT_TRUE(isPackage(*app));
  const auto orphan = folder("com.example.app");
  EXPECT_TRUE(isPackage(*orphan));

  // The parent is held weakly: once it is gone, the node is a package again.
  auto caches = folder("Caches");
  const auto cached = folder("com.example.app", caches);
  EXPECT_FALSE(isPackage(*cached));
  caches.reset();
  EXPECT_TRUE(isPackage(*cached));
}

TEST(Packages, IsInsidePackage) {
  const std::pair<const char*, bool> rows[] = {
      {"/Applications/Tool.app", false},
      {"/Applications/Tool.app/", false},
      {"/Applications/Tool.app/Contents/MacOS/tool", true},
      {"Tool.app/x", true},
      {"/Users/me/Library/Containers/com.example.app/Data/file", true},
      {"/Users/me/Documents/file.txt", false},
      {"/Volumes/Disk/Shots.photoslibrary//database", true},
      {"", false},
      {"/", false},
  };
  // The last component does not count, with or without a trailing slash: something must lie
  // beneath the package. Ancestors are judged by name, so the path under Containers is inside one
  // although such a node is no package.
  for (const auto& [path, inside] : rows) EXPECT_EQ(isInsidePackage(path), inside) << path;
}

}  // namespace
