#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <limits>

#include "platform/Xpc.h"
#include "testsupport/Child.h"
#include "testsupport/Frames.h"
#include "testsupport/Plists.h"
#include "testsupport/Sanitizers.h"
#include "testsupport/Scratch.h"
#include "testsupport/TaskLimit.h"
#include "testsupport/Watchdog.h"

namespace {
namespace Xpc = Platform::Xpc;
namespace Plist = Platform::PropertyList;
using Xpc::Kind;

const Platform::CodeSigning::Requirement ownRequirement{"com.kelvraworks.kelvra.platform-tests", "X7K2M9P4Q1"};

TEST(XpcMessage, KindsAreTheAllowedClasses) {
  const std::string nul("a\0b", 3);
  const struct {
    Plist::Value value;
    Kind kind;
    bool admitted;
  } rows[] = {
      {Plist::Value("x"), Kind::text, true},
      {Plist::Value(nul), Kind::text, false},
      {Plist::Value(1), Kind::text, false},
      {Plist::Value(1), Kind::number, true},
      {Plist::Value(1.5), Kind::number, true},
      {Plist::Value(true), Kind::number, true},
      {Plist::Value("1"), Kind::number, false},
      {Plist::Value(true), Kind::boolean, true},
      {Plist::Value(1), Kind::boolean, false},
      {Plist::Value(std::int64_t{std::numeric_limits<std::int32_t>::min()}), Kind::int32, true},
      {Plist::Value(std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1), Kind::int32, false},
      {Plist::Value(std::int64_t{-1}), Kind::int64, true},
      {Plist::Value(1.0), Kind::int64, false},
      {Plist::Value(Plist::Data{"x"}), Kind::data, true},
      {Plist::Value("x"), Kind::data, false},
      {Plist::Value(Plist::Array{}), Kind::textArray, true},
      {Plist::Value(Plist::Array{Plist::Value("a"), Plist::Value("b")}), Kind::textArray, true},
      {Plist::Value(Plist::Array{Plist::Value("a"), Plist::Value(1)}), Kind::textArray, false},
      {Plist::Value(Plist::Array{Plist::Value(nul)}), Kind::textArray, false},
      {Plist::Value(Plist::Array{Plist::Value(1), Plist::Value(false)}), Kind::numberArray, true},
      {Plist::Value(Plist::Array{Plist::Value(Plist::Array{})}), Kind::numberArray, false},
      {Plist::Value("x"), Kind::textArray, false},
  };
  for (const auto& row : rows) EXPECT_EQ(Xpc::isOfKind(row.value, row.kind), row.admitted) << static_cast<int>(row.kind);
}

TEST(XpcMessage, WireFormRoundTripsAndRefusesNulBytes) {
  const Xpc::Message call{"putBack:to:reply:", {Plist::Value("/a"), Plist::Value("/b")}};
  const std::string token(Xpc::tokenSize, 't');
  const std::string framed = Xpc::encodeCall(call, token);
  ASSERT_GT(framed.size(), 4 + Xpc::tokenSize);
  const std::uint32_t size = (std::uint32_t(static_cast<unsigned char>(framed[0])) << 24) |
                             (std::uint32_t(static_cast<unsigned char>(framed[1])) << 16) |
                             (std::uint32_t(static_cast<unsigned char>(framed[2])) << 8) |
                             std::uint32_t(static_cast<unsigned char>(framed[3]));
  EXPECT_EQ(size, framed.size() - 4);
  EXPECT_EQ(framed.substr(4, Xpc::tokenSize), token) << "the token leads the call";
  EXPECT_EQ(framed.substr(4 + Xpc::tokenSize, 8), "bplist00");
  const auto decoded = Xpc::decodeCall(std::string_view(framed).substr(4 + Xpc::tokenSize));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->selector, call.selector);
  EXPECT_EQ(decoded->arguments, call.arguments);

  const auto plain = Xpc::decodeCall(Testing::binaryCallWithTexts("putBack:to:reply:", {"/a", "/b"}));
  ASSERT_TRUE(plain) << "the hand-made list is well formed";
  EXPECT_EQ(plain->selector, "putBack:to:reply:");
  EXPECT_EQ(plain->arguments, (Plist::Array{Plist::Value("/a"), Plist::Value("/b")}));
  EXPECT_FALSE(Xpc::decodeCall(Testing::binaryCallWithTexts("putBack:to:reply:", {std::string("/a\0b", 4), "/b"})));
  EXPECT_FALSE(Xpc::decodeCall(Testing::binaryCallWithTexts(std::string("putBack:to:reply:\0", 18), {"/a", "/b"})));
  EXPECT_FALSE(Xpc::decodeCall("not a list"));
  EXPECT_FALSE(Xpc::decodeReply(std::string_view(framed).substr(4 + Xpc::tokenSize))) << "a call is no reply";
  const Plist::Dictionary fields{{"selector", Plist::Value(call.selector)},
                                 {"arguments", Plist::Value(call.arguments)}};
  const auto xml = Plist::encode(Plist::Value(fields), Plist::Format::xml);
  ASSERT_TRUE(xml);
  EXPECT_FALSE(Xpc::decodeCall(*xml)) << "the wire carries binary lists only";

  const auto ready = Xpc::encodeReady(token);
  EXPECT_EQ(Xpc::decodeReady(std::string_view(ready).substr(4)), token);
  EXPECT_FALSE(Xpc::decodeReady(std::string_view(ready).substr(5))) << "a token is whole or none";
}

// A listener for the service "k" in a scratch socket folder, answering "echo:" with its
// argument and counting what its delegate and invalidation handlers saw.
class XpcListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KELVRA_XPC_FOLDER", (scratch / "run").c_str(), 1);
    interface.declare("echo:", {{Kind::text}, {Kind::text}});
    interface.declare("silent", {{}, {}});
  }
  void TearDown() override { ::unsetenv("KELVRA_XPC_FOLDER"); }

  std::unique_ptr<Xpc::Listener> listen(std::optional<Platform::CodeSigning::Requirement> requirement,
                                        std::optional<Xpc::Limits> limits = std::nullopt) {
    auto made = Xpc::Listener::forService("k");
    if (!made) {
      ADD_FAILURE() << made.errorText()
                    << (made.error() == ENAMETOOLONG ? ": a socket address holds 107 bytes of path, so the scratch "
                                                       "base ($KELVRA_SCRATCH) must be shorter"
                                                     : "");
      return nullptr;
    }
    auto listener = std::move(made).value();
    listener->setConnectionCodeSigningRequirement(requirement);
    if (limits) listener->setLimits(*limits);
    listener->setDelegate([this](Xpc::Connection& connection) {
      ++asked;
      if (refuse) return false;
      connection.setExportedInterface(interface);
      connection.setExportedObject([](const Xpc::Message& m, const Plist::Allowance&) -> std::optional<Plist::Array> {
        if (m.selector == "silent") return std::nullopt;
        return Plist::Array{m.arguments[0]};
      });
      connection.setInvalidationHandler([this] { ++invalidated; });
      connection.resume();
      return true;
    });
    listener->resume();
    return listener;
  }

  // Named short, not after the test: the socket's path must fit in a socket address.
  Testing::ScratchFolder scratch{"xpc"};
  Xpc::Interface interface;
  std::atomic<int> asked{0}, invalidated{0};
  std::atomic<bool> refuse{false};
};

TEST_F(XpcListenerTest, ServesCheckedPeersOneConnectionEach) {
  Testing::Watchdog watchdog(30);
  auto listener = listen(ownRequirement);
  ASSERT_TRUE(listener);
  struct stat st {};
  ASSERT_EQ(::lstat((scratch / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::lstat(listener->path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  auto opened = Xpc::ClientConnection::open("k", ownRequirement);
  ASSERT_TRUE(opened) << opened.errorText();
  auto& client = *opened;
  for (const char* word : {"one", "two"}) {
    const auto reply = client.call(interface, {"echo:", {Plist::Value(word)}}, 5);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, Plist::Array{Plist::Value(word)});
  }
  // A method that answers nothing closes the connection without a reply.
  EXPECT_FALSE(client.call(interface, {"silent", {}}, 5));
  EXPECT_FALSE(client.call(interface, {"echo:", {Plist::Value("after")}}, 5));

  // The client checks the peer too: a listener of another identity is refused.
  auto wrong = Xpc::ClientConnection::open("k", Platform::CodeSigning::Requirement{"com.kelvraworks.kelvra.helper",
                                                                                    "X7K2M9P4Q1"});
  EXPECT_EQ(wrong.error(), EPERM);
  EXPECT_EQ(Xpc::ClientConnection::open("k", std::nullopt).error(), EPERM);

  // The two refused clients closed at once; wait until their connections were served.
  for (int i = 0; i < 500 && invalidated.load() < 3; ++i) ::usleep(10000);
  listener.reset();  // closes what is still open and waits for its threads
  EXPECT_EQ(asked.load(), 3);
  EXPECT_EQ(invalidated.load(), 3);
  EXPECT_NE(::lstat((scratch / "run/k.sock").c_str(), &st), 0) << "the socket goes with its listener";
}

TEST_F(XpcListenerTest, RequirementIsEnforcedBeforeTheDelegate) {
  Testing::Watchdog watchdog(30);
  for (const auto& requirement : {std::optional<Platform::CodeSigning::Requirement>(
                                      Platform::CodeSigning::Requirement{"com.kelvraworks.kelvra", "X7K2M9P4Q1"}),
                                  std::optional<Platform::CodeSigning::Requirement>()}) {
    auto listener = listen(requirement);
    ASSERT_TRUE(listener);
    auto opened = Xpc::ClientConnection::open("k", ownRequirement);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->closedByPeer(5));
    listener.reset();
  }
  EXPECT_EQ(asked.load(), 0);
  EXPECT_EQ(invalidated.load(), 0);
}

TEST_F(XpcListenerTest, RefusedConnectionIsClosedUncounted) {
  Testing::Watchdog watchdog(30);
  refuse = true;
  auto listener = listen(ownRequirement);
  ASSERT_TRUE(listener);
  auto opened = Xpc::ClientConnection::open("k", ownRequirement);
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->call(interface, {"echo:", {Plist::Value("x")}}, 5));
  listener.reset();
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(invalidated.load(), 0);
}

TEST_F(XpcListenerTest, SocketFolderAndStaleSocketRules) {
  Testing::Watchdog watchdog(30);
  const std::string folder = scratch.folder("run");
  // A stale socket (nobody listens) is replaced.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, (folder + "/k.sock").c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  auto first = listen(ownRequirement);
  ASSERT_TRUE(first);
  // A second listener refuses while the first still serves.
  auto second = Xpc::Listener::forService("k");
  EXPECT_EQ(second.error(), EADDRINUSE);
  EXPECT_NE(second.errorText().find("Another process serves"), std::string::npos);
  first.reset();

  // Never removes another kind of file; never uses a folder others may write.
  scratch.write("run/k.sock", "not a socket");
  EXPECT_EQ(Xpc::Listener::forService("k").error(), EEXIST);
  ::unlink((folder + "/k.sock").c_str());
  ::chmod(folder.c_str(), 0777);
  auto open = Xpc::Listener::forService("k");
  EXPECT_EQ(open.error(), EPERM);
  EXPECT_NE(open.errorText().find("no one else may write"), std::string::npos);
}

// A raw connection to the listener's socket; -1 on failure.
int knock(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The token that the listener sends on an accepted connection; empty when it closed first.
std::string tokenOf(int fd) { return Testing::nextFrame(fd).value_or(""); }

// True once the listener has closed `fd` (blocks until it does; the watchdog bounds it).
// Closed with bytes unread, the socket reports ECONNRESET rather than its end.
bool closedByListener(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

bool stillOpen(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

long residentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

TEST_F(XpcListenerTest, ConnectionsAreCappedPerUserAndInTotal) {
  Testing::Watchdog watchdog(30);
  auto listener = listen(ownRequirement, Xpc::Limits{2, 3, 10});
  ASSERT_TRUE(listener);
  const int a = knock(listener->path()), b = knock(listener->path()), c = knock(listener->path());
  ASSERT_GE(c, 0);
  EXPECT_TRUE(closedByListener(c)) << "a third of one user's is refused";
  EXPECT_EQ(tokenOf(a).size(), Xpc::tokenSize);
  EXPECT_EQ(tokenOf(b).size(), Xpc::tokenSize);
  EXPECT_TRUE(stillOpen(a));
  EXPECT_TRUE(stillOpen(b));
  const std::string path = listener->path();
  EXPECT_EQ(Testing::asUser(4242, 4242,
                            [&] {
                              const int d = knock(path), e = knock(path);
                              if (d < 0 || e < 0) return 1;
                              if (!closedByListener(e)) return 2;  // the fourth of all is refused
                              return tokenOf(d).size() == Xpc::tokenSize && stillOpen(d) ? 0 : 3;
                            }),
            0);
  for (int fd : {a, b, c}) ::close(fd);
}

TEST_F(XpcListenerTest, StalledAnnouncementsHoldOnlyWhatArrived) {
  Testing::Watchdog watchdog(60);
  auto listener = listen(ownRequirement, Xpc::Limits{200, 200, 60});
  ASSERT_TRUE(listener);
  // 100 callers, each served once so that its thread runs (a thread's own cost, large
  // under the sanitizers, is not what is measured).
  std::vector<int> stalled;
  for (int i = 0; i < 100; ++i) {
    stalled.push_back(knock(listener->path()));
    ASSERT_GE(stalled.back(), 0);
    const std::string echo = Xpc::encodeCall({"echo:", {Plist::Value("x")}}, tokenOf(stalled.back()));
    ASSERT_EQ(::send(stalled.back(), echo.data(), echo.size(), MSG_NOSIGNAL), static_cast<ssize_t>(echo.size()));
    ASSERT_TRUE(Testing::nextFrame(stalled.back()));
  }
  const long before = residentKiB();
  // Each announces 8 MiB, sends ten bytes of it and stalls.
  const char announcement[] = {'\x00', '\x80', '\x00', '\x00', 'b', 'p', 'l', 'i', 's', 't', '0', '0', 'x', 'y'};
  for (int fd : stalled)
    ASSERT_EQ(::send(fd, announcement, sizeof announcement, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof announcement));
  // Wait until the listener has taken every byte out of the sockets.
  for (int fd : stalled) {
    int unread = 1;
    while (::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread > 0) ::sched_yield();
  }
  const long grown = residentKiB() - before;
  std::printf("resident memory grew by %ld KiB for 100 stalled announcements\n", grown);
  EXPECT_LT(grown, 48 * 1024) << "well below the 800 MiB announced";
  for (int fd : stalled) ::close(fd);
}

TEST_F(XpcListenerTest, BegunMessageHasADeadline) {
  Testing::Watchdog watchdog(30);
  auto listener = listen(ownRequirement, Xpc::Limits{8, 64, 0.2});
  ASSERT_TRUE(listener);
  const int fd = knock(listener->path());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(tokenOf(fd).size(), Xpc::tokenSize);
  ASSERT_EQ(::send(fd, "\x00\x00", 2, MSG_NOSIGNAL), 2);
  EXPECT_TRUE(closedByListener(fd));
  ::close(fd);
}

TEST_F(XpcListenerTest, OnlyTheCheckedProcessSpeaksOnItsConnection) {
  // The checked process keeps quiet and a child that kept the socket talks: the child
  // is no longer the caller that was checked, and is not served.
  Testing::Watchdog watchdog(30);
  auto listener = listen(ownRequirement);
  ASSERT_TRUE(listener);
  const int fd = knock(listener->path());
  ASSERT_GE(fd, 0);
  // The call carries the connection's token: only its sender is wrong.
  const std::string call = Xpc::encodeCall({"echo:", {Plist::Value("x")}}, tokenOf(fd));
  EXPECT_EQ(Testing::inChild([&] {
              // Only the kept socket: the copies of the listener's own ends go.
              ::close_range(3, fd - 1, 0);
              ::close_range(fd + 1, ~0u, 0);
              if (::send(fd, call.data(), call.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(call.size())) return 2;
              return closedByListener(fd) ? 0 : 1;
            }),
            0);
  EXPECT_TRUE(closedByListener(fd));
  ::close(fd);

  auto again = Xpc::ClientConnection::open("k", ownRequirement);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->call(interface, {"echo:", {Plist::Value("x")}}, 10))
      << "the checked process itself is served";
}

TEST_F(XpcListenerTest, OnlyCallsBehindTheTokenSentAfterTheCheckAreServed) {
  Testing::Watchdog watchdog(30);
  auto listener = listen(ownRequirement);
  ASSERT_TRUE(listener);
  const auto echo = [](std::string_view token) { return Xpc::encodeCall({"echo:", {Plist::Value("x")}}, token); };
  const auto send = [](int fd, const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  };

  // A call written at once, before the check, cannot hold the token that follows it.
  const int early = knock(listener->path());
  ASSERT_GE(early, 0);
  ASSERT_TRUE(send(early, echo(std::string(Xpc::tokenSize, '\0'))));
  EXPECT_EQ(tokenOf(early).size(), Xpc::tokenSize) << "the caller passes the check";
  EXPECT_TRUE(closedByListener(early)) << "and its early call is not served";

  // Behind its own connection's token a call is served; behind another's, or a cut one, not.
  const int served = knock(listener->path()), other = knock(listener->path()), cut = knock(listener->path());
  const std::string token = tokenOf(served), otherToken = tokenOf(other);
  ASSERT_EQ(token.size(), Xpc::tokenSize);
  ASSERT_NE(token, otherToken) << "every connection gets fresh bytes";
  ASSERT_TRUE(send(served, echo(token)));
  const auto reply = Testing::nextFrame(served);
  ASSERT_TRUE(reply);
  EXPECT_EQ(Xpc::decodeReply(*reply), Plist::Array{Plist::Value("x")});
  ASSERT_TRUE(send(other, echo(token)));
  EXPECT_TRUE(closedByListener(other));
  ASSERT_EQ(tokenOf(cut).size(), Xpc::tokenSize);
  ASSERT_TRUE(send(cut, Xpc::frame(token.substr(0, 8))));
  EXPECT_TRUE(closedByListener(cut));
  for (int fd : {early, served, other, cut}) ::close(fd);
}

TEST_F(XpcListenerTest, MessagesDrawOnABudgetPerUserAndInTotal) {
  Testing::Watchdog watchdog(60);
  // 1 MiB for each user's messages, 1.5 MiB for all.
  auto listener = listen(ownRequirement, Xpc::Limits{8, 64, 30, 1 << 20, 3 << 19});
  ASSERT_TRUE(listener);
  const std::string path = listener->path();
  // An echo of `kib` KiB behind its connection's token: served (0), closed unanswered (1).
  const auto echoOf = [path](std::size_t kib) {
    const int fd = knock(path);
    const std::string token = tokenOf(fd);
    const std::string call = Xpc::encodeCall({"echo:", {Plist::Value(std::string(kib << 10, 'e'))}}, token);
    if (::send(fd, call.data(), call.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(call.size())) return 2;
    const auto reply = Testing::nextFrame(fd);
    ::close(fd);
    return reply ? 0 : 1;
  };

  // Root's connection holds about 900 KiB: what came of a message announced at 1 MiB.
  const int holding = knock(path);
  const std::string token = tokenOf(holding);
  const std::string begun = Xpc::frameCall(token, std::string((1 << 20) - Xpc::tokenSize, 'h')).substr(0, 900 << 10);
  ASSERT_EQ(::send(holding, begun.data(), begun.size(), MSG_NOSIGNAL), static_cast<ssize_t>(begun.size()));
  for (int unread = 1; ::ioctl(holding, SIOCOUTQ, &unread) == 0 && unread > 0;) ::sched_yield();

  EXPECT_EQ(echoOf(100), 1) << "root's own next message would pass root's share";
  EXPECT_EQ(Testing::asUser(4242, 4242, [&] { return echoOf(100); }), 0) << "another user is served meanwhile";
  EXPECT_EQ(Testing::asUser(4242, 4242, [&] { return echoOf(400); }), 1) << "but not past the total";
  ::close(holding);
  // Once the held message is gone (each of the four connections has ended), its bytes
  // are free again.
  while (invalidated.load() < 4) ::sched_yield();
  EXPECT_EQ(echoOf(100), 0);
}

TEST_F(XpcListenerTest, NoThreadRefusesOnlyItsCaller) {
  if (Testing::underThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer starts no thread in a child forked from threads";
  Testing::Watchdog watchdog(30);
  Testing::TaskLimit limit;
  if (!limit.available()) GTEST_SKIP() << "no pids cgroup here to limit tasks in";
  const int status = Testing::inChild([&] {
    // This process may start two more tasks: the acceptor and one connection's thread.
    if (!limit.enter(2)) return 10;
    auto listener = listen(ownRequirement);
    if (!listener) return 12;
    auto first = Xpc::ClientConnection::open("k", ownRequirement);
    if (!first) return 13;
    auto& served = *first;
    if (!served.call(interface, {"echo:", {Plist::Value("1")}}, 10)) return 1;
    auto second = Xpc::ClientConnection::open("k", ownRequirement);
    if (!second) return 14;
    if (!second->closedByPeer(10)) return 2;  // no thread for it
    if (!served.call(interface, {"echo:", {Plist::Value("2")}}, 10)) return 3;  // the first still served
    return 0;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
