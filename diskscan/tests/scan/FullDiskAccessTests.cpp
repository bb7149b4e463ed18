// Probing the protected folders: real folders, and a child that dropped to another
// user for the folders it may not list.
#include "diskscan/FullDiskAccess.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/Child.h"
#include "testsupport/Scratch.h"

namespace {

using DiskScanKit::FullDiskAccessStatus;
namespace FullDiskAccess = DiskScanKit::FullDiskAccess;

constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;

// The real file manager, noting every folder it is asked to list.
class RecordingFileManager : public Platform::FileManager {
 public:
  // The path is noted before the real listing runs, so a folder that refuses to be listed appears
  // in the notes as well.
  Platform::Result<std::vector<std::string>> contentsOfDirectory(const std::string& path) const override {
    asked.push_back(path);
    return FileManager::contentsOfDirectory(path);
  }
  // The overridden method is const, so the list must be mutable for it to append.
  mutable std::vector<std::string> asked;
};

// The status as the user nobody sees it, passed back through the child's exit status.
FullDiskAccessStatus statusAsNobody(const std::string& home) {
  const int code = Testing::asUser(nobody, nogroup, [&] { return static_cast<int>(FullDiskAccess::status(home)); });
  EXPECT_LE(code, 2);
  return static_cast<FullDiskAccessStatus>(code);
}

TEST(FullDiskAccess, ProbePathsAppendTheSuffixesAsTheyStand) {
  const auto paths = FullDiskAccess::probePaths("/Users/amy/");
  // The home ends in a slash and the suffix begins with one, and both stay: the paths are joined
  // without tidying.
  EXPECT_EQ(paths[0], "/Users/amy//Library/Application Support/com.apple.TCC");
  EXPECT_EQ(paths[4], "/Users/amy//Library/Messages");
}

TEST(FullDiskAccess, NoProbeFolderIsUndetermined) {
  Testing::ScratchFolder home;
  home.folder("Library");
  home.write("Library/Safari");  // a file is not a probe folder
  ::symlink(home.folder("elsewhere").c_str(), (home / "Library/Mail").c_str());  // nor is a link
  RecordingFileManager manager;
  EXPECT_EQ(FullDiskAccess::status(home.path(), manager), FullDiskAccessStatus::undetermined);
  // Neither the file nor the link got as far as a listing, so what stands at a path is tested
  // before the file manager is asked.
  EXPECT_TRUE(manager.asked.empty());
  EXPECT_EQ(FullDiskAccess::status(home / "missing"), FullDiskAccessStatus::undetermined);
}

TEST(FullDiskAccess, AFolderThatCannotBeListedIsDenied) {
  Testing::ScratchFolder home;
  ::chmod(home.folder("Library/Mail").c_str(), 0700);
  // Mode 0700 admits the owner, here root, so the user nobody finds the folder but cannot read it,
  // which gives denied rather than undetermined.
  EXPECT_EQ(statusAsNobody(home.path()), FullDiskAccessStatus::denied);
  EXPECT_EQ(FullDiskAccess::status(home.path()), FullDiskAccessStatus::granted) << "root may list it";
}

TEST(FullDiskAccess, TheFirstListableFolderGrantsAndEndsTheProbe) {
  Testing::ScratchFolder home;
  ::chmod(home.folder("Library/Application Support/com.apple.TCC").c_str(), 0700);
  home.folder("Library/Mail");
  home.folder("Library/Cookies");
  // The recorder lives in the child, whose memory the parent cannot read, so the child judges it
  // and answers 1 for a wrong status or 2 for a wrong list of asked folders.
  const int asNobody = Testing::asUser(nobody, nogroup, [&] {
    RecordingFileManager manager;
    if (FullDiskAccess::status(home.path(), manager) != FullDiskAccessStatus::granted) return 1;
    return manager.asked == std::vector<std::string>{home / "Library/Application Support/com.apple.TCC",
                                                     home / "Library/Mail"} ? 0 : 2;
  });
  EXPECT_EQ(asNobody, 0) << "refused, missing, then granted by Mail; Cookies never asked";

  // Root can list the first folder, so the same tree now ends the probe after one question and
  // Mail is not reached.
  RecordingFileManager manager;
  EXPECT_EQ(FullDiskAccess::status(home.path(), manager), FullDiskAccessStatus::granted);
  EXPECT_EQ(manager.asked, std::vector<std::string>{home / "Library/Application Support/com.apple.TCC"});
}

TEST(FullDiskAccess, AskOnlyWhenBlockedAndDenied) {
  struct Case {
    std::int64_t unreadable;
    FullDiskAccessStatus status;
    bool looksBlocked;
    bool shouldAsk;
  };
  // The limit lies between a count of 19 and one of 20. The rows with 25 change just the status,
  // which shows that a high count alone does not lead to asking.
  for (const Case& c : {Case{19, FullDiskAccessStatus::denied, false, false},
                        Case{20, FullDiskAccessStatus::denied, true, true},
                        Case{25, FullDiskAccessStatus::granted, true, false},
                        Case{25, FullDiskAccessStatus::undetermined, true, false},
                        Case{25, FullDiskAccessStatus::denied, true, true}}) {
    EXPECT_EQ(FullDiskAccess::looksBlocked(c.unreadable), c.looksBlocked) << c.unreadable;
    EXPECT_EQ(FullDiskAccess::shouldAsk(c.unreadable, c.status), c.shouldAsk) << c.unreadable;
  }
}

}  // namespace
