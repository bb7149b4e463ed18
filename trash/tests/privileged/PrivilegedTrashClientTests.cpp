// The helper's client against stand-ins for the helper on real sockets, served by this
// test process (which carries the helper's code identity): the mapping of replies, the
// switch, and the fixed answers when the helper is absent, closes, is slow or is not
// the helper. The client against the real helper is tested with the helper.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <future>
#include <latch>
#include <mutex>

#include "platform/FileIO.h"
#include "platform/PathText.h"
#include "platform/Xpc.h"
#include "testsupport/Scratch.h"
#include "testsupport/Watchdog.h"
#include "diskscan/HeldFile.h"
#include "testsupport/Scratch.h"
#include "trash/PrivilegedTrash.h"
#include "trash/PrivilegedTrashClient.h"
#include "trash/PrivilegedTrashMove.h"

namespace TrashKit::PrivilegedTrash {
// GoogleTest finds this printer by argument-dependent lookup, so it must stand in the namespace of
// Failure.
void PrintTo(const Failure& failure, std::ostream* out) { *out << "Failure \"" << failure.message << '"'; }
}  // namespace TrashKit::PrivilegedTrash

namespace {

namespace Plist = Platform::PropertyList;
namespace Xpc = Platform::Xpc;
namespace PrivilegedTrash = TrashKit::PrivilegedTrash;
using TrashKit::DeletionCandidate;
using TrashKit::PrivilegedTrashClient;
using Failure = PrivilegedTrash::Failure;
using Result = TrashKit::PrivilegedMover::Result;

Plist::Value texts(std::vector<std::string> items) {
  Plist::Array array;
  for (std::string& item : items) array.emplace_back(std::move(item));
  return Plist::Value(std::move(array));
}

// Serves the helper's service, admitting only the helper's own identity (this process),
// and answers each call with `answer`; `beforeReading`, when set, is called in the
// delegate, before the connection reads anything.
class FakeHelper {
 public:
  using Answer = std::function<std::optional<Plist::Array>(const Xpc::Message&)>;

  explicit FakeHelper(Answer answer, std::function<void()> beforeReading = {}) : answer_(std::move(answer)) {
    auto made = Xpc::Listener::forService(PrivilegedTrash::machService);
    // Without a listener the test is marked failed but goes on, and serving() then answers false.
    if (!made) {
      ADD_FAILURE() << made.errorText();
      return;
    }
    listener_ = std::move(made).value();
    // The requirement and the delegate are set before resume(), so that no connection can arrive
    // while either is still missing.
    listener_->setConnectionCodeSigningRequirement(
        Platform::CodeSigning::Requirement::parse(PrivilegedTrash::helperRequirement));
    // The delegate and the exported object keep `this`, so the helper must stay where it was built
    // for as long as it serves.
    listener_->setDelegate([this, beforeReading = std::move(beforeReading)](Xpc::Connection& connection) {
      if (beforeReading) beforeReading();
      connection.setExportedInterface(PrivilegedTrash::interface());
      connection.setExportedObject([this](const Xpc::Message& message, const Platform::PropertyList::Allowance&) {
        {
          // The lock covers only the recording. Some answers wait on a latch, and holding the
          // mutex meanwhile would block received() in the test's own thread.
          std::lock_guard lock(mutex_);
          received_.push_back(message);
        }
        return answer_(message);
      });
      connection.resume();
      return true;
    });
    listener_->resume();
  }

  bool serving() const { return listener_ != nullptr; }

  std::vector<Xpc::Message> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

  /// Stops serving; waits for the connections' threads, so release every latch they wait at first.
  void stop() { listener_.reset(); }

 private:
  Answer answer_;
  std::mutex mutex_;
  std::vector<Xpc::Message> received_;
  // Declared last and therefore destroyed first, so the connections have ended before the answer,
  // the mutex and the list they use go away.
  std::unique_ptr<Xpc::Listener> listener_;
};

class PrivilegedTrashClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KELVRA_XPC_FOLDER", sockets.c_str(), 1);
    // The switch and the environment variable belong to the whole process, not to the fixture,
    // which is why TearDown undoes both.
    PrivilegedTrash::setEnabled(true);
  }
  void TearDown() override {
    PrivilegedTrash::setEnabled(false);
    ::unsetenv("KELVRA_XPC_FOLDER");
    Testing::removeTree(sockets);
  }

  // The service's socket path must fit in a socket address, so its folder is kept short.
  const std::string sockets = Testing::scratchBase() + "/xpc-" + std::to_string(::getpid());
  // Ends a hang; a selection of 200,000 items takes a minute under AddressSanitizer alone.
  Testing::Watchdog watchdog{240, "helper client test"};
};

// Two folders and a file: the last field is what the client sends as the second list of a move.
const std::vector<DeletionCandidate> three = {
    {"/Library/Application Support/A", 10, true}, {"/Applications/B.app", 20, true}, {"/opt/c", 30, false}};

// Row i of both lists answers candidate i. If either list is too short, or the row has neither a
// path nor a failure, the candidate gets the preset; with three paths and two failures the third
// is preset although its path is there. A failure wins over a path in the same row, and surplus
// rows are dropped.
TEST_F(PrivilegedTrashClientTest, MoveReplyBecomesOneResultPerCandidate) {
  const Failure preset{PrivilegedTrashClient::movePreset};
  const struct {
    const char* what;
    std::vector<std::string> newPaths, failures;
    std::vector<Result> expected;
  } rows[] = {
      {"two rows for three", {"/T/A", ""}, {"", "No."}, {"/T/A", Failure{"No."}, preset}},
      {"four rows for three", {"/T/A", "/T/B", "/T/c", "/T/d"}, {"", "", "", ""}, {"/T/A", "/T/B", "/T/c"}},
      {"lists of three and two", {"/T/A", "/T/B", "/T/c"}, {"", ""}, {"/T/A", "/T/B", preset}},
      {"a row with neither, a row with both", {"", "/T/B", "/T/c"}, {"", "No.", ""}, {preset, Failure{"No."}, "/T/c"}},
      {"no rows", {}, {}, {preset, preset, preset}},
  };
  for (const auto& row : rows) {
    FakeHelper helper([&](const Xpc::Message&) {
      return Plist::Array{texts(row.newPaths), texts(row.failures)};
    });
    EXPECT_EQ(PrivilegedTrashClient(5).moveToTrash(three), row.expected) << row.what;
    const auto received = helper.received();
    ASSERT_EQ(received.size(), 1u) << row.what;
    EXPECT_EQ(received[0].selector, PrivilegedTrash::Selector::moveToTrash);
    // Paths and folder flags are sent, but not the sizes.
    EXPECT_EQ(received[0].arguments,
              (Plist::Array{texts({three[0].path, three[1].path, three[2].path}),
                            Plist::Value(Plist::Array{Plist::Value(true), Plist::Value(true), Plist::Value(false)})}));
    helper.stop();
  }
}

TEST_F(PrivilegedTrashClientTest, ASelectionOfAnySizeGetsAnAnswerForEveryItem) {
  // Answers each item as the helper would: moved to a path in the Trash, or refused.
  FakeHelper helper([](const Xpc::Message& message) {
    Plist::Array newPaths, failures;
    for (const Plist::Value& path : *message.arguments.at(0).as<Plist::Array>()) {
      const std::string name = Platform::PathText::lastPathComponent(*path.as<std::string>());
      // Refusing the names that end in 7 makes the expected list depend on position, so a batch
      // whose answers were joined in the wrong order or place would show.
      const bool refused = name.ends_with('7');
      newPaths.emplace_back(refused ? "" : "/Users/a/.Trash/" + name);
      failures.emplace_back(refused ? PrivilegedTrash::notSystemsMoveFailure : "");
    }
    return Plist::Array{Plist::Value(std::move(newPaths)), Plist::Value(std::move(failures))};
  });
  // 200,000 items, and 2,300 of 3,900 bytes each: 8.9 MB of paths, past what one message holds.
  const std::string deep = "/Library/Application Support" + [] {
    // 15 folders of 255 letters with their slashes make 3,840 bytes. With the 28 before them, the
    // closing slash and a name such as "item-2299", a path has 3,878, still below Linux's usual
    // limit of 4,096.
    std::string folders;
    for (int i = 0; i < 15; ++i) folders += "/" + std::string(255, 'd');
    return folders;
  }() + "/";
  const struct {
    const char* what;
    std::size_t items;
    std::string folder;
  } rows[] = {{"many items", 200'000, "/Library/Application Support/"}, {"long paths", 2'300, deep}};
  for (const auto& row : rows) {
    std::vector<DeletionCandidate> selection;
    std::vector<Result> expected;
    for (std::size_t i = 0; i < row.items; ++i) {
      const std::string name = "item-" + std::to_string(i);
      selection.push_back({row.folder + name, 0, false});
      if (name.ends_with('7'))
        expected.emplace_back(Failure{PrivilegedTrash::notSystemsMoveFailure});
      else
        expected.emplace_back("/Users/a/.Trash/" + name);
    }
    // One helper serves both rows and its list keeps growing, so only the calls added by this row
    // are counted.
    const auto before = helper.received().size();
    EXPECT_EQ(PrivilegedTrashClient(30).moveToTrash(selection), expected) << row.what;
    EXPECT_GT(helper.received().size() - before, 1u) << row.what << " goes in several calls";
  }
}

TEST_F(PrivilegedTrashClientTest, SentencesPassThroughAndAnEmptyOneMeansDone) {
  const std::string sentence = "It is part of macOS, or Kelvra's own helper, which Kelvra never switches off.";
  FakeHelper helper([&](const Xpc::Message& message) {
    // Only switching on is refused, so the same method shows both a sentence and the empty text
    // that becomes no failure.
    if (message.selector == PrivilegedTrash::Selector::switchDaemon && *message.arguments[1].as<bool>())
      return Plist::Array{Plist::Value(sentence)};
    return Plist::Array{Plist::Value("")};
  });
  PrivilegedTrashClient client(5);
  EXPECT_EQ(client.putBack("/Users/a/.Trash/x", "/opt/x"), std::nullopt);
  EXPECT_EQ(client.switchDaemon("/Library/LaunchDaemons/com.apple.x.plist", true), sentence);
  EXPECT_EQ(client.switchDaemon("/Library/LaunchDaemons/com.example.x.plist", false), std::nullopt);
  // A negative number goes out unchanged; the client leaves judging it to the helper.
  EXPECT_EQ(client.restartHolder(-7), std::nullopt);

  const auto received = helper.received();
  ASSERT_EQ(received.size(), 4u);
  EXPECT_EQ(received[0].selector, PrivilegedTrash::Selector::putBack);
  EXPECT_EQ(received[0].arguments, (Plist::Array{Plist::Value("/Users/a/.Trash/x"), Plist::Value("/opt/x")}));
  EXPECT_EQ(received[2].arguments,
            (Plist::Array{Plist::Value("/Library/LaunchDaemons/com.example.x.plist"), Plist::Value(false)}));
  EXPECT_EQ(received[3].selector, PrivilegedTrash::Selector::restartHolder);
  EXPECT_EQ(received[3].arguments, Plist::Array{Plist::Value(-7)});
}

TEST_F(PrivilegedTrashClientTest, SwitchedOffAnswersAtOnceExceptForMoves) {
  FakeHelper helper([](const Xpc::Message& message) {
    if (message.selector == PrivilegedTrash::Selector::moveToTrash)
      return Plist::Array{texts({"/T/c"}), texts({""})};
    return Plist::Array{Plist::Value("")};
  });
  PrivilegedTrashClient client(5);
  EXPECT_TRUE(client.isAvailable());
  EXPECT_TRUE(client.switchesDaemons());
  EXPECT_TRUE(client.seesEveryone());
  // An empty selection is answered without a connection.
  EXPECT_TRUE(client.moveToTrash({}).empty());
  EXPECT_TRUE(helper.received().empty()) << "no candidates, no call";

  // The client made earlier follows the change, so it must ask for the switch at each call and not
  // keep the value it was built with.
  PrivilegedTrash::setEnabled(false);
  EXPECT_FALSE(client.isAvailable());
  EXPECT_FALSE(client.switchesDaemons());
  EXPECT_FALSE(client.seesEveryone());
  EXPECT_EQ(client.heldFiles(0), std::nullopt);
  EXPECT_EQ(client.switchDaemon("/Library/LaunchDaemons/com.example.x.plist", true),
            PrivilegedTrashClient::daemonOffSentence);
  EXPECT_EQ(client.restartHolder(42), PrivilegedTrashClient::restartOffSentence);
  // All the refusals above were decided in this process; nothing reached the helper.
  EXPECT_TRUE(helper.received().empty());
  // Moves and put-backs leave the switch to their caller.
  EXPECT_EQ(client.moveToTrash({three[2]}), std::vector<Result>{"/T/c"});
  EXPECT_EQ(client.putBack("/Users/a/.Trash/c", "/opt/c"), std::nullopt);
  // Just the move and the put-back were sent, even with the switch off.
  EXPECT_EQ(helper.received().size(), 2u);
}

// Every method's answer when the helper gives none, as the stand-in `helper` behaves.
void expectPresets(PrivilegedTrashClient& client, const std::string& what) {
  // Each candidate gets its own preset, so the result keeps the length of the selection even when
  // the whole call fails.
  EXPECT_EQ(client.moveToTrash({three[0], three[2]}),
            std::vector<Result>(2, Failure{PrivilegedTrashClient::movePreset}))
      << what;
  EXPECT_EQ(client.putBack("/Users/a/.Trash/c", "/opt/c"), PrivilegedTrashClient::putBackPreset) << what;
  EXPECT_EQ(client.switchDaemon("/Library/LaunchDaemons/x.plist", true), PrivilegedTrashClient::generalPreset) << what;
  EXPECT_EQ(client.restartHolder(42), PrivilegedTrashClient::generalPreset) << what;
  EXPECT_EQ(client.heldFiles(0), std::nullopt) << what;
}

TEST_F(PrivilegedTrashClientTest, AbsentOrClosingHelperGivesThePresetsAtOnce) {
  // Patience far beyond the watchdog: neither case may wait it out.
  PrivilegedTrashClient client(3600);
  // No listener has been made yet, so there is nothing to connect to.
  expectPresets(client, "nobody serves");

  FakeHelper helper([](const Xpc::Message&) { return std::nullopt; });
  expectPresets(client, "the helper closes without a reply");
  // Five methods, five calls: a connection closed without a reply is not tried again, which
  // matters for a move that may already have been carried out.
  EXPECT_EQ(helper.received().size(), 5u);
}

// Moves are left out because they wait for at least the longest batch, whatever patience the
// client was given.
TEST_F(PrivilegedTrashClientTest, SlowHelperGivesThePresetsAfterThePatience) {
  std::latch never(1);
  FakeHelper helper([&](const Xpc::Message&) -> std::optional<Plist::Array> {
    never.wait();
    return std::nullopt;
  });
  PrivilegedTrashClient client(0.05);
  EXPECT_EQ(client.putBack("/Users/a/.Trash/c", "/opt/c"), PrivilegedTrashClient::putBackPreset);
  EXPECT_EQ(client.switchDaemon("/Library/LaunchDaemons/x.plist", true), PrivilegedTrashClient::generalPreset);
  EXPECT_EQ(client.restartHolder(42), PrivilegedTrashClient::generalPreset);
  EXPECT_EQ(client.heldFiles(0), std::nullopt);
  // The handlers still wait on the latch, and stop() waits for them, so the other order would
  // hang.
  never.count_down();
  helper.stop();
}

TEST_F(PrivilegedTrashClientTest, HelperThatStopsReadingCannotHoldTheCallerPastThePatience) {
  std::latch never(1);
  // The wait happens in the delegate, before the connection is resumed, so the helper accepts the
  // client but reads none of its bytes.
  FakeHelper helper([](const Xpc::Message&) { return Plist::Array{Plist::Value("")}; }, [&] { never.wait(); });
  // Far more than the socket buffers hold, so the sending itself must give up.
  const std::string huge(1024 * 1024, 'x');
  // The patience has to cover sending as well as waiting for the reply; a limit on the reply alone
  // would never start to count here.
  EXPECT_EQ(PrivilegedTrashClient(0.05).putBack("/" + huge, "/opt/c"), PrivilegedTrashClient::putBackPreset);
  never.count_down();
  helper.stop();
}

TEST_F(PrivilegedTrashClientTest, BatchOfMovesOutwaitsTheHelpersLongestBatch) {
  // The helper starts items for its budget, and the last one may walk a folder for up to
  // walkDeadline more seconds before it is moved.
  EXPECT_GE(PrivilegedTrashClient::longestBatch, PrivilegedTrash::batchBudget + PrivilegedTrash::walkDeadline);
  // Moves wait for the longer of the client's patience and the longest batch, so 1 is raised and
  // 600 stays.
  EXPECT_EQ(PrivilegedTrashClient(1).movePatience(), PrivilegedTrashClient::longestBatch);
  EXPECT_EQ(PrivilegedTrashClient(600).movePatience(), 600);

  // A move answered after a put-back sent later, with the same patience, gave up: the
  // move still gets the helper's answer, not the preset.
  std::promise<void> moveArrived;
  std::latch answerMove(1), never(1);
  FakeHelper helper([&](const Xpc::Message& message) -> std::optional<Plist::Array> {
    // A promise can be fulfilled only once, so this answer allows for a single move call.
    if (message.selector == PrivilegedTrash::Selector::moveToTrash) {
      moveArrived.set_value();
      answerMove.wait();
      return Plist::Array{texts({"/T/c"}), texts({""})};
    }
    never.wait();
    return std::nullopt;
  });
  // Must end the test on failure: without a helper, the wait for the move's arrival would never
  // return.
  ASSERT_TRUE(helper.serving());
  PrivilegedTrashClient client(0.05);
  auto move = std::async(std::launch::async, [&] { return client.moveToTrash({three[2]}); });
  moveArrived.get_future().wait();
  // Gives up after 0.05 seconds while the move on the same client is still waiting. One call's
  // timeout must not end the other.
  EXPECT_EQ(client.putBack("/Users/a/.Trash/c", "/opt/c"), PrivilegedTrashClient::putBackPreset);
  // Released only now, so the move's answer surely comes after the put-back has failed.
  answerMove.count_down();
  EXPECT_EQ(move.get(), std::vector<Result>{"/T/c"});
  never.count_down();
  helper.stop();
}

TEST_F(PrivilegedTrashClientTest, HeldFilesAreReadFromTheHelpersDocument) {
  // The second record has no program path, a negative device and an empty file path, all of which
  // must survive the trip through the document.
  const std::vector<DiskScanKit::HeldFile> held = {
      {4242, "logd", "/usr/libexec/logd", 0, 80'000'000, 16777229, 1234567, "/private/var/log/big.log"},
      {77, "Notes", std::nullopt, 501, 1'000'000, -2, 9, ""},
  };
  const auto document = DiskScanKit::HeldFile::encodeList(held);
  ASSERT_TRUE(document);
  // An empty array means that nothing is held, while empty data means no answer, and the two must
  // stay apart. One unusable record voids the whole report, so a caller never gets a partial list.
  const struct {
    const char* what;
    std::string data;
    std::optional<std::vector<DiskScanKit::HeldFile>> expected;
  } rows[] = {
      {"a report", *document, held},
      {"an empty report", "[]", std::vector<DiskScanKit::HeldFile>{}},
      {"a refusal", "", std::nullopt},
      {"no array", "{\"pid\": 1}", std::nullopt},
      {"a record without its path", R"([{"pid":1,"program":"a","user":0,"bytes":1,"device":1,"inode":1}])",
       std::nullopt},
  };
  std::vector<std::int64_t> minimums;
  for (const auto& row : rows) {
    FakeHelper helper([&](const Xpc::Message& message) {
      // Written on a connection's thread and read by the test only after stop() has waited for
      // those threads, so it needs no lock.
      minimums.push_back(*message.arguments.at(0).as<std::int64_t>());
      return Plist::Array{Plist::Value(Plist::Data{row.data})};
    });
    EXPECT_EQ(PrivilegedTrashClient(5).heldFiles(5'000'000'000), row.expected) << row.what;
    helper.stop();
  }
  // Each row made one call, and the minimum of 5,000,000,000, too large for 32 bits, arrived
  // whole.
  EXPECT_EQ(minimums, std::vector<std::int64_t>(std::size(rows), 5'000'000'000));
}

TEST_F(PrivilegedTrashClientTest, AgentsAreSwitchedHereUnlessTheLabelIsRefused) {
  Testing::ScratchFolder scratch;
  const std::string calls = scratch / "calls";
  // Appends, so that both later calls are kept, and creates the file only when run, so its absence
  // proves that nothing ran.
  const std::string program = scratch.write("launchctl", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + calls + "'\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  ::setenv("KELVRA_LAUNCHCTL", program.c_str(), 1);
  PrivilegedTrash::setEnabled(false);  // agents need no helper

  PrivilegedTrashClient client(5);
  // Apple's labels in any case, the program's own, and three texts that are no labels all get the
  // same refusal.
  for (const char* refused : {"com.apple.Safari", "COM.Apple.x", "com.kelvraworks.kelvra.agent", "", "a/b", "-x"})
    EXPECT_EQ(client.switchAgent(refused, false), PrivilegedTrashClient::agentRefusal) << refused;
  EXPECT_FALSE(Platform::readWholeFile(calls).ok()) << "nothing was run";

  EXPECT_EQ(client.switchAgent("com.example.agent", false), std::nullopt);
  EXPECT_EQ(client.switchAgent("com.example.agent", true), std::nullopt);
  const std::string user = std::to_string(::getuid());
  // The whole record is compared: two runs, in order, each addressed to the session of the user
  // running the test.
  EXPECT_EQ(Platform::readWholeFile(calls).value(), "disable\ngui/" + user + "/com.example.agent\nenable\ngui/" + user +
                                          "/com.example.agent\n");
  ::unsetenv("KELVRA_LAUNCHCTL");
}

TEST_F(PrivilegedTrashClientTest, ServiceWithoutTheHelpersIdentityIsToldNothing) {
  // A socket listened on by a process that then runs /bin/sleep: it serves the helper's
  // address but is not the helper.
  ASSERT_EQ(::mkdir(sockets.c_str(), 0755), 0);
  const std::string path = Xpc::socketPath(PrivilegedTrash::machService);
  // Made without close-on-exec, so the child still holds the socket once it has become /bin/sleep.
  const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listening, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The structure was zeroed, so the copied path is followed by its terminating zero as long as it
  // is shorter than the field.
  std::memcpy(address.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  // The write end closes by itself when the child executes its program, and the read below then
  // meets the end of the pipe. The parent has to close its own copy first, or that read would
  // never return.
  int execed[2];
  ASSERT_EQ(::pipe2(execed, O_CLOEXEC), 0);
  const pid_t impostor = ::fork();
  if (impostor == 0) {
    // The child does the listening because Linux reports, as the peer of a connecting client, the
    // process that called listen(). Called in the parent, it would show the client this test
    // process, which does have the helper's identity.
    if (::listen(listening, 4) != 0) ::_exit(126);
    ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(execed[1]);
  char byte;
  ASSERT_EQ(::read(execed[0], &byte, 1), 0) << "the impostor runs /bin/sleep";
  ::close(execed[0]);

  // With an hour of patience, only a refusal of the peer's identity can bring the preset before
  // the watchdog ends the test.
  EXPECT_EQ(PrivilegedTrashClient(3600).putBack("/Users/a/.Trash/c", "/opt/c"), PrivilegedTrashClient::putBackPreset);
  // The parent kept its descriptor of the listening socket, so it can take the client's connection
  // from the queue and see what was sent.
  const int accepted = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0) << "the client did connect";
  // A result of 0 is the end of the stream; a single byte sent before closing would give 1.
  EXPECT_EQ(::recv(accepted, &byte, 1, 0), 0) << "and closed without sending anything";
  ::close(accepted);
  ::close(listening);
  ::kill(impostor, SIGKILL);
  ::waitpid(impostor, nullptr, 0);
}

}  // namespace
