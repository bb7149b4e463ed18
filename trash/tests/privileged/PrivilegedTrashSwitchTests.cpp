/*
 * Checks how a daemon's property list is turned into a launchd label and how that label is
 * switched on or off. The label check receives its folder status, its plist reader and the set of
 * system labels as arguments, so the table runs on made-up facts and touches no real daemon. The
 * reader itself is tried on real files in a scratch folder, and the switch on a fake runner that
 * records what it was asked to run. An answer is a variant: either the label or a Failure holding
 * a sentence.
 */
#include "trash/PrivilegedTrashSwitch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testsupport/Scratch.h"

namespace {

namespace PrivilegedTrash = TrashKit::PrivilegedTrash;
namespace Plist = Platform::PropertyList;
using PrivilegedTrash::Failure;

// Fields other than mode and owner stay zero, which is enough because the rows differ in nothing
// else about a status. The owner defaults to 0, root's id, so a row names an owner only when it
// wants a wrong one.
struct stat status(mode_t mode, uid_t owner = 0) {
  struct stat st{};
  st.st_mode = mode;
  st.st_uid = owner;
  return st;
}

const std::string job = "/Library/LaunchDaemons/com.example.job.plist";

TEST(DaemonLabel, ChecksInOrderAndTheFirstFailureSpeaks) {
  const std::set<std::string> system = {"org.example.Declared"};
  // The expectation inside runs whenever the code under test asks for a status, so asking about
  // another path fails the test even when the answer is right. The inner lambda captures by copy
  // because it outlives the call that made it.
  const auto folder = [](mode_t mode, uid_t owner = 0) {
    return [=](const std::string& path) -> std::optional<struct stat> {
      EXPECT_EQ(path, "/Library/LaunchDaemons");
      return status(mode, owner);
    };
  };
  // Contents and status travel in one PlistReading, so the owner and mode being judged belong to
  // the file whose label was read. Passing std::nullopt means no plain file was found; an empty
  // Dictionary is a file that was read but has no Label.
  const auto plist = [](std::optional<Plist::Dictionary> dictionary, mode_t mode = S_IFREG | 0644, uid_t owner = 0) {
    return [=](const std::string&) -> std::optional<PrivilegedTrash::PlistReading> {
      if (!dictionary) return std::nullopt;
      return PrivilegedTrash::PlistReading{*dictionary, status(mode, owner)};
    };
  };
  const Plist::Dictionary labelled = {{"Label", Plist::Value("com.example.job")}};
  struct Row {
    const char* what;
    std::string path;
    PrivilegedTrash::StatusOperation folder;
    PrivilegedTrash::PlistReader read;
    std::variant<std::string, Failure> answer;
  };
  const auto good = folder(S_IFDIR | 0755);
  // Each refused row spoils one fact and keeps the others good, so its sentence can be traced to
  // that fact. For example, folder mode 0775 differs from the good 0755 by the group's write bit,
  // and file mode 0646 differs from 0644 by the write bit for others.
  const Row rows[] = {
      {"a plain daemon", job, good, plist(labelled), std::string("com.example.job")},
      {"an agent", "/Library/LaunchAgents/com.example.job.plist", good, plist(labelled),
       Failure{PrivilegedTrash::onlyDaemonsFailure}},
      {"a hidden name", "/Library/LaunchDaemons/.com.example.job.plist", good, plist(labelled),
       Failure{PrivilegedTrash::onlyDaemonsFailure}},
      {"upper-case extension", "/Library/LaunchDaemons/com.example.job.PLIST", good, plist(labelled),
       Failure{PrivilegedTrash::onlyDaemonsFailure}},
      {"a .. component", "/Library/LaunchDaemons/../LaunchDaemons/com.example.job.plist", good, plist(labelled),
       Failure{PrivilegedTrash::onlyDaemonsFailure}},
      {"a deeper file", "/Library/LaunchDaemons/x/com.example.job.plist", good, plist(labelled),
       Failure{PrivilegedTrash::onlyDaemonsFailure}},
      {"folder missing", job, [](const std::string&) { return std::optional<struct stat>(); }, plist(labelled),
       Failure{PrivilegedTrash::daemonsFolderFailure}},
      {"folder is a link", job, folder(S_IFLNK | 0755), plist(labelled), Failure{PrivilegedTrash::daemonsFolderFailure}},
      {"folder not root's", job, folder(S_IFDIR | 0755, 501), plist(labelled),
       Failure{PrivilegedTrash::daemonsFolderFailure}},
      {"folder group-writable", job, folder(S_IFDIR | 0775), plist(labelled),
       Failure{PrivilegedTrash::daemonsFolderFailure}},
      {"no plain file", job, good, plist(std::nullopt), Failure{PrivilegedTrash::noPlainFileFailure}},
      {"file not root's", job, good, plist(labelled, S_IFREG | 0644, 501), Failure{PrivilegedTrash::notRootsAloneFailure}},
      {"file group-writable", job, good, plist(labelled, S_IFREG | 0664), Failure{PrivilegedTrash::notRootsAloneFailure}},
      {"file others-writable", job, good, plist(labelled, S_IFREG | 0646), Failure{PrivilegedTrash::notRootsAloneFailure}},
      {"no label", job, good, plist(Plist::Dictionary{}), Failure{PrivilegedTrash::noJobFailure}},
      {"label not text", job, good, plist(Plist::Dictionary{{"Label", Plist::Value(1)}}),
       Failure{PrivilegedTrash::noJobFailure}},
      {"label with a slash", job, good, plist(Plist::Dictionary{{"Label", Plist::Value("a/b")}}),
       Failure{PrivilegedTrash::noJobFailure}},
      {"Apple's", job, good, plist(Plist::Dictionary{{"Label", Plist::Value("com.apple.x")}}),
       Failure{PrivilegedTrash::protectedFailure}},
      {"declared by the system", job, good, plist(Plist::Dictionary{{"Label", Plist::Value("org.example.Declared")}}),
       Failure{PrivilegedTrash::protectedFailure}},
  };
  for (const Row& row : rows)
    EXPECT_EQ(PrivilegedTrash::daemonLabel(row.path, row.folder, row.read, &system), row.answer) << row.what;
}

TEST(DaemonLabel, ReadsOnlyAPlainFileOfAtMostAMillionBytes) {
  Testing::ScratchFolder scratch;
  const std::string xml = "<plist version=\"1.0\"><dict><key>Label</key><string>x</string></dict></plist>";
  const auto read = PrivilegedTrash::readDaemonPlist(scratch.write("job.plist", xml));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->dictionary.at("Label"), Plist::Value("x"));
  // The status has to describe the file whose bytes were read, so its size equals what was
  // written.
  EXPECT_EQ(read->status.st_size, static_cast<off_t>(xml.size()));

  ::symlink((scratch / "job.plist").c_str(), (scratch / "link.plist").c_str());
  // The padding is newlines after the closing tag, which XML allows, so big.plist holds the same
  // good plist and is refused for its size alone: 1'000'001 bytes, one over the limit. The link
  // leads to the plist just read successfully, so being a link is what refuses it. The array
  // parses, but its top level is no dictionary.
  const std::string rows[] = {
      scratch / "link.plist",
      scratch.write("big.plist", xml + std::string(1'000'001 - xml.size(), '\n')),
      scratch.write("array.plist", "<plist version=\"1.0\"><array/></plist>"),
      scratch.write("garbage.plist", "garbage"),
      scratch / "missing.plist",
      scratch.folder("folder.plist"),
  };
  for (const std::string& path : rows) EXPECT_FALSE(PrivilegedTrash::readDaemonPlist(path)) << path;
  EXPECT_TRUE(PrivilegedTrash::readDaemonPlist(scratch.write("edge.plist", xml + std::string(1'000'000 - xml.size(), '\n'))))
      << "a file of exactly a million bytes is read";
}

TEST(SwitchDaemon, JoinsTheLabelToTheRun) {
  std::vector<std::vector<std::string>> runs;
  // Answers with a failure sentence instead of std::nullopt, so the test can see that the sentence
  // comes back unaltered as well as which arguments were sent.
  const auto run = [&](const std::vector<std::string>& arguments) -> std::optional<std::string> {
    runs.push_back(arguments);
    return "launchctl could not switch it (5).";
  };
  const auto labelled = [](const std::string&) { return std::variant<std::string, Failure>("com.example.job"); };
  const auto refused = [](const std::string&) {
    return std::variant<std::string, Failure>(Failure{PrivilegedTrash::noJobFailure});
  };
  EXPECT_EQ(PrivilegedTrash::switchDaemon(job, false, labelled, run), "launchctl could not switch it (5).");
  EXPECT_EQ(PrivilegedTrash::switchDaemon(job, true, refused, run), PrivilegedTrash::noJobFailure);
  // Two calls but one run: the refused label ended the second call before the runner was reached.
  // In the first, false became disable, and the label was put behind system/, launchctl's prefix
  // for the system domain.
  EXPECT_EQ(runs, (std::vector<std::vector<std::string>>{{"disable", "system/com.example.job"}}));
}

}  // namespace
