// Held-file reports and holder restarts through the real KelvraHelper in the small
// system, over real processes that hold real deleted files.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>

#include "HelperSystem.h"
#include "diskscan/HeldFile.h"
#include "diskscan/HeldFiles.h"
#include "platform/PropertyList.h"
#include "trash/PrivilegedTrashHeldFiles.h"
#include "trash/PrivilegedTrashSwitch.h"

namespace {

using namespace HelperTesting;
using DiskScanKit::HeldFile;
namespace Plist = Platform::PropertyList;

// Each test starts the helper in a small system, opens files and passes their descriptors to
// Holder processes, which keep the files alive after their names are gone. The test then closes
// its own copies, so that only the holders count. Requests go through a client program run as a
// chosen user, and its exit status and output are decoded into the helper's answer. Expected rows
// are built from what fstat said of each file when it was opened.
const std::string client = "KelvraTestClient";
const std::string quit = TrashKit::PrivilegedTrash::holderQuitFailure;
const std::string onlyServices = TrashKit::PrivilegedTrash::onlyServicesFailure;
const std::string notRoot = TrashKit::PrivilegedTrash::notTheServiceFailure;
const std::string noLonger = TrashKit::PrivilegedTrash::noLongerHeldFailure;

// A file of the system's tmpfs with `allocated` bytes (`length` long when larger, the
// rest a hole), open close-on-exec, deleted unless `keepName`.
struct Opened {
  int fd = -1;
  std::string path;
  std::int64_t bytes = 0;
  std::int32_t device = 0;
  std::uint64_t inode = 0;
};
// The size, device and inode are read through the descriptor after the unlink, which works because
// an open descriptor keeps a nameless file alive. O_EXCL makes a name that already exists a
// failure instead of reusing its contents.
Opened openFile(const std::string& path, off_t allocated, off_t length = 0, bool keepName = false) {
  Opened file;
  file.path = path;
  file.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  EXPECT_GE(file.fd, 0) << path;
  EXPECT_EQ(::posix_fallocate(file.fd, 0, allocated), 0);
  if (length > allocated) {
    EXPECT_EQ(::ftruncate(file.fd, length), 0);
  }
  if (!keepName) {
    EXPECT_EQ(::unlink(path.c_str()), 0);
  }
  struct stat info {};
  EXPECT_EQ(::fstat(file.fd, &info), 0);
  // st_blocks counts units of 512 bytes, so a hole adds nothing and the figure may exceed the size
  // asked for. With 4096-byte pages, 60,000,000 bytes take 14,649 pages, or 117,192 blocks, which
  // is 60,002,304 bytes.
  file.bytes = static_cast<std::int64_t>(info.st_blocks) * 512;
  // Keeps the low 32 bits of the device number and then reads them as signed, to fit the record's
  // field.
  file.device = static_cast<std::int32_t>(static_cast<std::uint32_t>(info.st_dev));
  file.inode = info.st_ino;
  return file;
}

// `program infinity` run as `user`, holding `descriptors` open across the exec; it has
// exec'ed when the constructor returns, and is killed when the object goes.
class Holder {
 public:
  Holder(uid_t user, const std::string& program, std::initializer_list<int> descriptors) {
    int exec[2];
    EXPECT_EQ(::pipe2(exec, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Descriptors are opened close-on-exec, so just the listed ones survive into the program.
      // Clearing the flag in the child leaves the test's own descriptors as they were.
      for (int fd : descriptors) ::fcntl(fd, F_SETFD, 0);
      // Groups go first and the user last: once the process has given up root it may no longer
      // change its groups.
      if (::setgroups(0, nullptr) != 0 || ::setresgid(staff, staff, staff) != 0 || ::setresuid(user, user, user) != 0)
        ::_exit(126);
      ::execl(program.c_str(), program.c_str(), "infinity", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(exec[1]);
    char byte;
    // The parent's write end is closed by now, so the read returns 0 once the exec closes the
    // child's copy. With the parent's end still open it would block for good.
    EXPECT_EQ(::read(exec[0], &byte, 1), 0) << "the end of the pipe comes with the exec";
    ::close(exec[0]);
  }
  ~Holder() {
    // The pid is -1 after a failed fork or a reap, and kill(-1) would signal every process that
    // root may reach.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The signal that ended it, waiting for it to end.
  int reap() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Once waited for, the pid may be given to another process, so the destructor must not signal
    // it.
    pid_ = -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

// The single item of a client's reply, or absent when none came.
std::optional<Plist::Value> replyItem(const Outcome& outcome) {
  // The client exits 0 only when it printed a reply, as a property list holding the array of reply
  // values.
  if (outcome.status != 0) return std::nullopt;
  const auto reply = Plist::decode(outcome.output);
  const auto* array = reply ? reply->as<Plist::Array>() : nullptr;
  if (array == nullptr || array->size() != 1) return std::nullopt;
  return array->front();
}

// The held-files document that `user` is sent; absent when no data came.
std::optional<std::string> heldFilesData(uid_t user, std::int64_t minimum, const std::vector<std::string>& held = {}) {
  std::vector<std::string> args = held;
  for (std::string arg : {std::string("call"), std::string("heldFiles:reply:"), "i:" + std::to_string(minimum)})
    args.push_back(arg);
  const auto item = replyItem(HelperSystem::run(user, client, args));
  const auto* data = item ? item->as<Plist::Data>() : nullptr;
  // An empty Data is still an answer and comes back as an empty text, which callers can tell from
  // no reply.
  if (data == nullptr) return std::nullopt;
  return data->bytes;
}

// Asks as alice. An empty text means the restart was done, so a missing reply gets words of its
// own.
std::string restartHolder(pid_t pid) {
  const auto item = replyItem(HelperSystem::run(alice, client, {"call", "restartHolder:reply:", "i:" + std::to_string(pid)}));
  const auto* text = item ? item->as<std::string>() : nullptr;
  return text ? *text : "no reply";
}

TEST(HeldFilesEndToEnd, ReportsTheDeletedFilesOfRealProcessesOncePerFileWithOthersPathsWithheld) {
  inHelperSystem({KELVRA_HELPER_EXECUTABLE, KELVRA_TEST_CLIENT, "/usr/bin/sleep"}, [](HelperSystem& system) {
    system.startHelper();
    ASSERT_EQ(::mkdir("/held", 0755), 0);
    const Opened twice = openFile("/held/twice", 60'000'000);
    const Opened shared = openFile("/held/shared", 70'000'000);
    const Opened sparse = openFile("/held/sparse", 55'000'000, off_t{1} << 31);
    const Opened named = openFile("/held/named", 65'000'000, 0, true);
    // A second descriptor for the same file in one process, which must not yield a second row.
    const int second = ::fcntl(twice.fd, F_DUPFD_CLOEXEC, 0);
    Holder alices(alice, "/kelvra/sleep", {twice.fd, second, shared.fd, named.fd});
    Holder roots(0, "/kelvra/sleep", {shared.fd, sparse.fd});
    for (int fd : {twice.fd, second, shared.fd, sparse.fd, named.fd}) ::close(fd);

    const auto json = heldFilesData(alice, 0);
    ASSERT_TRUE(json);
    const auto report = HeldFile::decodeList(*json);
    ASSERT_TRUE(report) << *json;
    std::vector<HeldFile> ours;
    // The report also covers other processes that hold deleted files, so only the rows of the two
    // holders are compared.
    std::copy_if(report->begin(), report->end(), std::back_inserter(ours),
                 [&](const HeldFile& file) { return file.pid == alices.pid() || file.pid == roots.pid(); });

    // The shared file is reported once, under whichever holder comes first in the process listing,
    // so the expected row follows that order.
    const auto listed = DiskScanKit::HeldFiles::processes();
    const bool alicesFirst = std::find(listed.begin(), listed.end(), alices.pid()) <
                             std::find(listed.begin(), listed.end(), roots.pid());
    const auto mine = [&](const Opened& file) {
      return HeldFile{alices.pid(), "sleep", "/kelvra/sleep", alice, file.bytes, file.device, file.inode, file.path};
    };
    const auto rootsWithheld = [&](const Opened& file) {
      return HeldFile{roots.pid(), "sleep", std::nullopt, 0, file.bytes, file.device, file.inode, ""};
    };
    ASSERT_LT(sparse.bytes, std::int64_t{1} << 30) << "a sparse file counts only its allocated blocks";
    // Rows run from the largest file to the smallest: about 70, 60 and 55 million bytes. The named
    // file, at 65 million, would come second but is left out because it still has a name. Counted
    // by its length of 2,147,483,648 bytes, the sparse file would come first.
    const std::vector<HeldFile> expected{alicesFirst ? mine(shared) : rootsWithheld(shared), mine(twice),
                                         rootsWithheld(sparse)};
    EXPECT_EQ(ours, expected) << *json;
    EXPECT_EQ(HelperSystem::log().find("held"), std::string::npos) << "reports are not logged";
  });
}

TEST(HeldFilesEndToEnd, RestartsOnlyTheConfiguredServiceRunByRootWhileItHoldsALargeDeletedFile) {
  inHelperSystem({KELVRA_HELPER_EXECUTABLE, KELVRA_TEST_CLIENT, "/usr/bin/sleep"}, [](HelperSystem& system) {
    system.startHelper("60", -1, {"KELVRA_RESTARTABLE_SERVICE=/kelvra/sleep"});
    ASSERT_EQ(::mkdir("/held", 0755), 0);
    const Opened large = openFile("/held/large", 60'000'000);
    const Opened small = openFile("/held/small", 1'000'000);
    // The first holder meets every condition for a restart. Each of the others fails one: the
    // program's path, the user running it, or the size of the deleted file it holds.
    Holder service(0, "/kelvra/sleep", {large.fd});
    Holder other(0, "/usr/bin/sleep", {large.fd});
    Holder alicesCopy(alice, "/kelvra/sleep", {large.fd});
    Holder holdingLittle(0, "/kelvra/sleep", {small.fd});
    ::close(large.fd);
    ::close(small.fd);
    // A child that has ended and been waited for leaves a pid that no process is using.
    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);

    EXPECT_EQ(restartHolder(1), quit);
    EXPECT_EQ(restartHolder(0), quit);
    EXPECT_EQ(restartHolder(gone), quit);
    EXPECT_EQ(restartHolder(other.pid()), onlyServices);
    EXPECT_EQ(restartHolder(alicesCopy.pid()), notRoot);
    EXPECT_EQ(restartHolder(holdingLittle.pid()), noLonger);
    // Kept aside because reap() sets the holder's pid to -1, and the log check below still needs
    // the number.
    const pid_t restarted = service.pid();
    EXPECT_EQ(restartHolder(restarted), "");
    EXPECT_EQ(service.reap(), SIGTERM);

    const std::string log = HelperSystem::log();
    for (const auto& [pid, outcome] : {std::pair{pid_t{1}, quit}, {other.pid(), onlyServices},
                                       {holdingLittle.pid(), noLonger}, {restarted, std::string("done")}}) {
      // The closing newline makes the outcome match to the end of the line, so a longer sentence
      // would not pass.
      const std::string line = "info [com.kelvraworks.kelvra:helper] Restart of " + std::to_string(pid) +
                               " for 501: " + outcome + "\n";
      EXPECT_NE(log.find(line), std::string::npos) << line << log;
    }
  });
}

TEST(HeldFilesEndToEnd, AnAccountNoLongerAnAdministratorsIsRefusedOnBothMethodsUnlogged) {
  inHelperSystem({KELVRA_HELPER_EXECUTABLE, KELVRA_TEST_CLIENT, "/usr/bin/sleep"}, [](HelperSystem& system) {
    system.startHelper("60", -1, {"KELVRA_RESTARTABLE_SERVICE=/kelvra/sleep"});
    ASSERT_EQ(::mkdir("/held", 0755), 0);
    const Opened large = openFile("/held/large", 60'000'000);
    Holder service(0, "/kelvra/sleep", {large.fd});
    ::close(large.fd);

    // Both clients must be accepted while alice is still an administrator, since other accounts
    // are turned away when they connect. Holding them there lets the account change fall between
    // acceptance and request.
    const Running report = HelperSystem::start(alice, client, {"held", "call", "heldFiles:reply:", "i:0"});
    const Running restart =
        HelperSystem::start(alice, client, {"held", "call", "restartHolder:reply:", "i:" + std::to_string(service.pid())});
    ASSERT_EQ(HelperSystem::readLine(report), "accepted");
    ASSERT_EQ(HelperSystem::readLine(restart), "accepted");
    auto accounts = Testing::fixtureAccounts();
    for (auto& account : accounts) account.administrator = false;
    ASSERT_TRUE(Testing::writeAccountFiles(accounts));
    // Any line on its input releases a held client, which then sends its real request on the
    // connection already accepted.
    for (const Running& running : {report, restart}) ASSERT_EQ(::write(running.input, "go\n", 3), 3);

    const auto data = replyItem(HelperSystem::finish(report));
    ASSERT_TRUE(data);
    // The refused report arrives as empty data, not as a missing reply, while the refused restart
    // below carries a sentence.
    EXPECT_EQ(*data, Plist::Value(Plist::Data{""}));
    const auto sentence = replyItem(HelperSystem::finish(restart));
    ASSERT_TRUE(sentence);
    EXPECT_EQ(*sentence, Plist::Value(std::string(TrashKit::PrivilegedTrash::onlyAdministratorFailure)));
    EXPECT_EQ(HelperSystem::log().find("Restart"), std::string::npos) << HelperSystem::log();
    EXPECT_EQ(::kill(service.pid(), 0), 0) << "the service still runs";
    EXPECT_FALSE(heldFilesData(bob, 0)) << "a non-administrator is not even accepted";
  });
}

// The application's client: the report read back into records, and a restart.
TEST(HeldFilesEndToEnd, TheApplicationsClientReadsTheReportAndRestartsTheService) {
  inHelperSystem({KELVRA_HELPER_EXECUTABLE, KELVRA_APP_CLIENT, "/usr/bin/sleep"}, [](HelperSystem& system) {
    system.startHelper("60", -1, {"KELVRA_RESTARTABLE_SERVICE=/kelvra/sleep"});
    // A failed check inside startHelper does not leave this function by itself, so the test stops
    // here instead of asking a helper that may not be running.
    if (::testing::Test::HasFailure()) return;
    ASSERT_EQ(::mkdir("/held", 0755), 0);
    const Opened large = openFile("/held/large", 60'000'000);
    Holder service(0, "/kelvra/sleep", {large.fd});
    Holder other(0, "/usr/bin/sleep", {large.fd});
    ::close(large.fd);
    const auto app = [](std::vector<std::string> args) {
      return HelperSystem::run(alice, "KelvraAppClient", std::move(args)).output;
    };
    // One record for the file (among those of every process on the machine), with
    // root's path withheld from alice.
    const std::string report = app({"held", std::to_string(large.bytes)});
    // User 0, then the file's figures. The withheld path prints as nothing, which leaves a space
    // before the newline.
    const std::string rest = " 0 " + std::to_string(large.bytes) + " " + std::to_string(large.device) + " " +
                             std::to_string(large.inode) + " \n";
    const auto count = [&](pid_t pid) {
      const std::string line = "held " + std::to_string(pid) + rest;
      // Looks at the start of the report and after a newline, so the text matches only as a whole
      // line. Each test adds 0 or 1.
      return report.starts_with(line) + (report.find("\n" + line) != std::string::npos);
    };
    // Either holder may carry the single record, depending on which is listed first, so the two
    // counts are added.
    EXPECT_EQ(count(service.pid()) + count(other.pid()), 1) << report;
    EXPECT_EQ(app({"restart", std::to_string(other.pid())}), "said " + onlyServices + "\n");
    EXPECT_EQ(app({"restart", std::to_string(service.pid())}), "done\n");
    EXPECT_EQ(service.reap(), SIGTERM);
  });
}

}  // namespace
