// Moves into a user's Trash and put-backs through the real KelvraHelper, asked by a
// stamped client running as an administrator of fixture accounts. Each test builds a
// small system of its own on a tmpfs in a private mount namespace ("/Users", the places
// of the helper's roots, "/private/var/db", the fixture account files) and changes root
// into it, so that the Trash and the places lie on one file system as on a Mac.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "testsupport/Child.h"
#include "testsupport/Scratch.h"
#include "testsupport/Watchdog.h"
#include "trash/DeletionRefusal.h"
#include "trash/PrivilegedTrash.h"
#include "trash/PrivilegedTrashLedger.h"
#include "trash/PrivilegedTrashMove.h"

namespace {

namespace PrivilegedTrash = TrashKit::PrivilegedTrash;

constexpr uid_t alice = 501;  // an administrator
constexpr uid_t bob = 502;    // not an administrator
constexpr gid_t staff = 20;

const char* const passwd =
    "root:x:0:0:root:/root:/bin/sh\n"
    "alice:x:501:20:Alice:/Users/alice:/bin/sh\n"
    "bob:x:502:20:Bob:/Users/bob:/bin/sh\n";
const char* const groupWithAlice = "root:x:0:\nstaff:x:20:\nadmin:x:80:root,alice\n";
const char* const groupWithoutAlice = "root:x:0:\nstaff:x:20:\nadmin:x:80:root\n";

const std::string trash = "/Users/alice/.Trash";
const std::string support = "/Library/Application Support";
const std::string ledgerFile = std::string(PrivilegedTrash::ledgerFolder) + "/moves.plist";

void write(const std::string& path, const std::string& contents, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
  ::chmod(path.c_str(), mode);
}

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void makeFolder(const std::string& path, mode_t mode = 0755, uid_t owner = 0) {
  std::filesystem::create_directories(path);
  ::chmod(path.c_str(), mode);
  ::chown(path.c_str(), owner, owner == 0 ? 0 : staff);
}

int statusOf(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

struct Outcome {
  int status = -1;
  std::string output;
};

// The small system the helper runs in. Built by the constructor in the current (private)
// mount namespace, which it then roots in it.
class System {
 public:
  explicit System(const Testing::ScratchFolder& scratch) {
    const std::string root = scratch.folder("root");
    EXPECT_EQ(::mount("tmpfs", root.c_str(), "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
    for (const char* folder :
         {"usr", "etc", "dev", "proc", "run", "kelvra", "Applications", "opt", "Users", "private/var/db",
          "Library/Application Support", "Library/LaunchDaemons", "Library/Caches"})
      makeFolder(root + "/" + folder);
    for (const char* link : {"bin", "lib", "lib64", "sbin"})
      ::symlink((std::string("usr/") + link).c_str(), (root + "/" + link).c_str());
    for (const char* shared : {"/usr", "/etc", "/dev", "/proc"})
      EXPECT_EQ(::mount(shared, (root + shared).c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0) << shared;
    write(scratch / "passwd", passwd);
    write(scratch / "group", groupWithAlice);
    EXPECT_EQ(::mount((scratch / "passwd").c_str(), (root + "/etc/passwd").c_str(), nullptr, MS_BIND, nullptr), 0);
    EXPECT_EQ(::mount((scratch / "group").c_str(), (root + "/etc/group").c_str(), nullptr, MS_BIND, nullptr), 0);
    std::filesystem::copy_file(KELVRA_HELPER_EXECUTABLE, root + "/kelvra/KelvraHelper");
    std::filesystem::copy_file(KELVRA_MOVE_CLIENT, root + "/kelvra/KelvraMoveClient");
    EXPECT_EQ(::chroot(root.c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(::chdir("/"), 0);
    ::unsetenv("KELVRA_XPC_FOLDER");
    for (const uid_t user : {alice, bob}) {
      const std::string home = user == alice ? "/Users/alice" : "/Users/bob";
      makeFolder(home, 0755, user);
      makeFolder(home + "/.Trash", 0700, user);
      makeFolder(home + "/Library", 0755, user);
    }
  }

  ~System() {
    if (helper_ > 0) ::kill(helper_, SIGKILL);
  }

  void startHelper() {
    helper_ = ::fork();
    if (helper_ == 0) {
      ::setenv("KELVRA_LOG_FILE", "/helper.log", 1);
      ::setenv("KELVRA_HELPER_IDLE_SECONDS", "60", 1);
      ::execl("/kelvra/KelvraHelper", "KelvraHelper", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const std::string socket = "/run/kelvra/" + std::string(PrivilegedTrash::machService) + ".sock";
    for (int i = 0; i < 1000 && !exists(socket); ++i) ::usleep(10000);
    EXPECT_TRUE(exists(socket)) << "the helper made no socket";
  }

  // Starts the client as `user` with `args`; finish() collects its output.
  struct Running {
    pid_t pid;
    int output;
    int input;  // the client's standard input; closed by finish()
  };
  static Running start(uid_t user, std::vector<std::string> args) {
    int fds[2], in[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::dup2(in[0], STDIN_FILENO);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(staff, staff, staff) != 0 || ::setresuid(user, user, user) != 0)
        ::_exit(126);
      std::vector<char*> argv{const_cast<char*>("KelvraMoveClient")};
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv("/kelvra/KelvraMoveClient", argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    ::close(in[0]);
    return {pid, fds[0], in[1]};
  }
  // Reads the client's output up to and including the next newline.
  static std::string readLine(const Running& running) {
    std::string line;
    char c;
    while (::read(running.output, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  static Outcome finish(Running running) {
    ::close(running.input);
    Outcome outcome;
    char buffer[4096];
    for (ssize_t n; (n = ::read(running.output, buffer, sizeof buffer)) > 0;)
      outcome.output.append(buffer, static_cast<size_t>(n));
    ::close(running.output);
    int raw = 0;
    ::waitpid(running.pid, &raw, 0);
    outcome.status = statusOf(raw);
    return outcome;
  }
  static Outcome run(uid_t user, std::vector<std::string> args) { return finish(start(user, std::move(args))); }

  // Rewrites the account fixture in place: the helper asks the account files on every call.
  static void setAliceAdministrator(bool administrator) {
    std::ofstream("/etc/group", std::ios::trunc) << (administrator ? groupWithAlice : groupWithoutAlice);
  }

  static std::vector<PrivilegedTrash::Ledger::Entry> ledger() {
    return PrivilegedTrash::LedgerFormat::decode(read(ledgerFile))
        .value_or(std::vector<PrivilegedTrash::Ledger::Entry>{});
  }

 private:
  pid_t helper_ = -1;
};

void inSystem(const std::function<void(System&)>& body) {
  if (!Testing::canUseMountNamespaces()) GTEST_SKIP() << "mount namespaces are refused here";
  Testing::ScratchFolder scratch;
  ::chmod(scratch.path().c_str(), 0755);
  const int status = Testing::inChild([&] {
    Testing::Watchdog watchdog(60, "move end-to-end test");
    std::string why;
    if (!Testing::enterPrivateMountNamespace(&why)) {
      std::fprintf(stderr, "%s\n", why.c_str());
      return 2;
    }
    {
      System system(scratch);
      if (!::testing::Test::HasFailure()) {
        system.startHelper();
        if (!::testing::Test::HasFailure()) body(system);
      }
    }
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(status, 0) << "see the child's failures above";
}

std::string moved(const std::string& path) { return "moved " + path + "\n"; }
std::string left(const std::string& sentence) { return "left " + sentence + "\n"; }

TEST(MoveEndToEnd, MovesRootsItemsIntoTheTrashAndPutsThemBack) {
  inSystem([](System&) {
    makeFolder(support + "/Tool/Data");
    write(support + "/Tool/Data/settings", "tool");
    write("/Library/LaunchDaemons/com.example.tool.plist", "daemon");
    struct stat folder;
    ASSERT_EQ(::lstat((support + "/Tool").c_str(), &folder), 0);

    Outcome outcome =
        System::run(alice, {"move", support + "/Tool", "1", "/Library/LaunchDaemons/com.example.tool.plist", "0"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output, moved(trash + "/Tool") + moved(trash + "/com.example.tool.plist"));
    EXPECT_EQ(read(trash + "/Tool/Data/settings"), "tool");
    EXPECT_FALSE(exists(support + "/Tool"));

    auto entries = System::ledger();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].trashed, trash + "/Tool");
    EXPECT_EQ(entries[0].original, support + "/Tool");
    EXPECT_EQ(entries[0].inode, folder.st_ino);
    EXPECT_EQ(entries[0].user, alice);
    EXPECT_EQ(entries[1].original, "/Library/LaunchDaemons/com.example.tool.plist");

    write("/Library/LaunchDaemons/com.example.tool.plist", "second");
    outcome = System::run(alice, {"move", "/Library/LaunchDaemons/com.example.tool.plist", "0"});
    EXPECT_EQ(outcome.output, moved(trash + "/com.example.tool 2.plist"));

    EXPECT_EQ(System::run(alice, {"putback", trash + "/Tool", support + "/Tool"}).output, "put back\n");
    EXPECT_EQ(read(support + "/Tool/Data/settings"), "tool");
    write("/Library/LaunchDaemons/com.example.tool.plist", "third");
    EXPECT_EQ(System::run(alice, {"putback", trash + "/com.example.tool.plist",
                                  "/Library/LaunchDaemons/com.example.tool.plist"})
                  .output,
              left(PrivilegedTrash::placeTakenFailure));
    ::unlink("/Library/LaunchDaemons/com.example.tool.plist");
    EXPECT_EQ(System::run(alice, {"putback", trash + "/com.example.tool 2.plist",
                                  "/Library/LaunchDaemons/com.example.tool.plist"})
                  .output,
              "put back\n");
    EXPECT_EQ(read("/Library/LaunchDaemons/com.example.tool.plist"), "second");
    entries = System::ledger();
    ASSERT_EQ(entries.size(), 1u) << "the put-backs removed their entries";
    EXPECT_EQ(entries[0].trashed, trash + "/com.example.tool.plist");

    const std::string log = read("/helper.log");
    EXPECT_NE(log.find("info [com.kelvraworks.kelvra:helper] Moved <private> to <private> for 501\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("info [com.kelvraworks.kelvra:helper] Put back <private> for 501\n"), std::string::npos);
    EXPECT_NE(log.find("info [com.kelvraworks.kelvra:helper] Left <private> in the Trash: " +
                       std::string(PrivilegedTrash::placeTakenFailure) + "\n"),
              std::string::npos);
  });
}

TEST(MoveEndToEnd, RefusesLinksOnTheWayAndOtherPeoplesFiles) {
  inSystem([](System&) {
    write("/Library/LaunchDaemons/com.example.tool.plist", "daemon");
    ::symlink("/Library/LaunchDaemons", "/Users/alice/Library/Daemons");
    makeFolder(support + "/Shared/deep");
    write(support + "/Shared/deep/theirs", "bob's");
    ::chown((support + "/Shared/deep/theirs").c_str(), bob, staff);
    write(support + "/Mine", "x");
    ::chown((support + "/Mine").c_str(), alice, staff);

    const Outcome outcome =
        System::run(alice, {"move", "/Users/alice/Library/Daemons/com.example.tool.plist", "0", support + "/Shared",
                            "1", support + "/Mine", "0", support + "/Gone", "0"});
    EXPECT_EQ(outcome.output, left(PrivilegedTrash::renameFailure(ELOOP)) + left(PrivilegedTrash::othersFilesFailure) +
                                  left(PrivilegedTrash::notSystemsMoveFailure) +
                                  left(std::string(TrashKit::explanation(TrashKit::DeletionRefusal::missing))));
    EXPECT_TRUE(exists("/Library/LaunchDaemons/com.example.tool.plist"));
    EXPECT_TRUE(exists(support + "/Shared/deep/theirs"));
    EXPECT_TRUE(System::ledger().empty());
    const std::string log = read("/helper.log");
    EXPECT_NE(log.find("info [com.kelvraworks.kelvra:helper] Left <private>: " +
                       std::string(PrivilegedTrash::othersFilesFailure) + "\n"),
              std::string::npos)
        << log;
  });
}

TEST(MoveEndToEnd, AnAdministratorNoLongerOneGetsTheSentenceForEveryItem) {
  inSystem([](System&) {
    write(support + "/A", "a");
    write(support + "/B", "b");
    const auto running = System::start(alice, {"held", "move", support + "/A", "0", support + "/B", "0"});
    ASSERT_EQ(System::readLine(running), "accepted");
    System::setAliceAdministrator(false);
    ASSERT_EQ(::write(running.input, "go\n", 3), 3);
    const std::string sentence = std::string(PrivilegedTrash::notAdministratorFailure) + PrivilegedTrash::stayedSuffix;
    EXPECT_EQ(System::finish(running).output, left(sentence) + left(sentence));
    EXPECT_TRUE(exists(support + "/A"));
    EXPECT_TRUE(exists(support + "/B"));
    EXPECT_EQ(System::run(alice, {"move", support + "/A", "0"}).output, "no reply\n") << "refused at once now";
  });
}

TEST(MoveEndToEnd, ClientsAtOnceGetDistinctNamesAndOneEntryEach) {
  inSystem([](System&) {
    std::vector<System::Running> clients;
    for (int i = 0; i < 6; ++i) {
      makeFolder(support + "/From" + std::to_string(i));
      write(support + "/From" + std::to_string(i) + "/Tool", std::to_string(i));
    }
    for (int i = 0; i < 6; ++i)
      clients.push_back(System::start(alice, {"move", support + "/From" + std::to_string(i) + "/Tool", "0"}));
    std::set<std::string> names;
    for (auto& client : clients) {
      const Outcome outcome = System::finish(client);
      EXPECT_EQ(outcome.output.rfind("moved " + trash + "/Tool", 0), 0u) << outcome.output;
      names.insert(outcome.output);
    }
    EXPECT_EQ(names.size(), 6u) << "every client got a name of its own";
    const auto entries = System::ledger();
    ASSERT_EQ(entries.size(), 6u);
    std::set<std::string> trashed, originals;
    for (const auto& entry : entries) {
      trashed.insert(entry.trashed);
      originals.insert(entry.original);
      EXPECT_EQ(read(entry.trashed), entry.original.substr(support.size() + 5, 1));
    }
    EXPECT_EQ(trashed.size(), 6u);
    EXPECT_EQ(originals.size(), 6u);
  });
}

}  // namespace
