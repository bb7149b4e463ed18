// A stand-in for the application in the helper's tests: sends one kind of request to
// the helper's service and reports, by its exit status, what came back.
//   version              one version call; prints the reply                 0 / 3 no reply
//   twice <seconds>      a version call, a pause with the connection open, another call
//   garbage | oversized | unknown | wrongtypes | nul | bomb [bytes]
//                        one bad message, sent behind the connection's token; 0 when the
//                        helper closed without a reply, 4 if not (a bomb padded to `bytes`)
//   partial              begins a message of the largest size and sends all of it but its
//                        last byte; prints "sent" (or "closed" when the helper closed first)
//                        and waits for a line on its input
//   refusals <n>         one move of n paths that are all refused; prints "answered <rows>"
//                        0 / 3 no reply
//   call <selector> <argument>...
//                        any call; prints the reply as an XML property list    0 / 3 no reply
//                        arguments: s:<text>  i:<integer>  b:<0|1>  texts:<n> <text>...
//                        numbers:<n> <number>... (numbers of 0 and 1 stand for flags too)
//   forge <path>         an attacker that is not the application: makes a user and a pid
//                        namespace of its own (as `unshare -Urp` does); there a child connects
//                        and runs the application (/kelvra/KelvraTestClient version), which
//                        its tracer stops at once, so that it lives on checked; "ready" is
//                        printed, and this side, which kept the socket, reads the token and
//                        asks to move <path> with credentials that name the child; prints
//                        "served" or "refused"            0 / 6 no namespace to be had
// A leading "held" first asks the helper's version on the same connection (so the helper
// has accepted it), prints "accepted", and waits for a line on its input before the rest.
// Exit 2: the connection could not be opened or the helper failed the check. "No reply" is
// 3 when the helper closed the connection, 5 when it was still open after the patience,
// which is long: a test's watchdog ends a hang, and a slow machine is not a refusal.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <variant>

#include "HelperConnection.h"
#include "platform/Xpc.h"
#include "testsupport/Frames.h"
#include "testsupport/Plists.h"
#include "trash/PrivilegedTrash.h"

namespace {

namespace PrivilegedTrash = TrashKit::PrivilegedTrash;
namespace Plist = Platform::PropertyList;
using Platform::Xpc::Message;

constexpr double patience = 60.0;

// After a call without a reply: 3 when the helper closed the connection, 5 when not.
int noReply(Platform::Xpc::ClientConnection& connection) {
  std::puts("no reply");
  return connection.closedByPeer(1) ? 3 : 5;
}

int versionCall(Platform::Xpc::ClientConnection& connection) {
  const auto reply = connection.call(PrivilegedTrash::interface(),
                                     Message{std::string(PrivilegedTrash::Selector::helperVersion), {}}, patience);
  if (!reply) return noReply(connection);
  std::printf("%s\n", reply->at(0).as<std::string>()->c_str());
  return 0;
}

std::string badMessage(const std::string& mode, const std::string& token, std::size_t padding) {
  using Platform::Xpc::encodeCall;
  using Platform::Xpc::frameCall;
  if (mode == "garbage") return frameCall(token, "this is not a property list");
  if (mode == "oversized") return Platform::Xpc::frame(std::string(Platform::Xpc::maximumMessageSize + 1, 'x'));
  if (mode == "unknown") return encodeCall(Message{"frobnicate:reply:", {}}, token);
  if (mode == "wrongtypes")
    return encodeCall(Message{std::string(PrivilegedTrash::Selector::moveToTrash),
                              {Plist::Value(Plist::Array{Plist::Value(1)}), Plist::Value(Plist::Array{})}},
                      token);
  if (mode == "nul")
    return frameCall(token,
                     Testing::binaryCallWithTexts(PrivilegedTrash::Selector::putBack, {std::string("/a\0b", 4), "/b"}));
  if (mode == "bomb")
    return frameCall(token, Testing::expansionBombCall(PrivilegedTrash::Selector::helperVersion, 2000, padding));
  return {};
}

// The arguments of a "call" from the command line; absent when one is malformed.
std::optional<Plist::Array> parseArguments(char** begin, char** end) {
  Plist::Array arguments;
  for (char** at = begin; at != end; ++at) {
    const std::string token = *at;
    const std::string value = token.substr(token.find(':') + 1);
    if (token.rfind("s:", 0) == 0) {
      arguments.emplace_back(value);
    } else if (token.rfind("i:", 0) == 0) {
      arguments.emplace_back(static_cast<std::int64_t>(std::stoll(value)));
    } else if (token.rfind("b:", 0) == 0) {
      arguments.emplace_back(value == "1");
    } else if (token.rfind("texts:", 0) == 0 || token.rfind("numbers:", 0) == 0) {
      const long count = std::stol(value);
      if (count < 0 || end - at - 1 < count) return std::nullopt;
      Plist::Array items;
      for (long i = 0; i < count; ++i) {
        ++at;
        if (token[0] == 't') items.emplace_back(std::string(*at));
        else items.emplace_back(static_cast<std::int64_t>(std::stoll(*at)));
      }
      arguments.emplace_back(std::move(items));
    } else {
      return std::nullopt;
    }
  }
  return arguments;
}

// Sends `bytes` on `fd` with credentials that name the process `pid` rather than this one,
// as a process may that holds CAP_SYS_ADMIN over the user namespace of its pid namespace.
bool sendNaming(int fd, pid_t pid, const std::string& bytes) {
  const ucred credentials{pid, ::getuid(), ::getgid()};
  return Testing::sendWithControl(fd, bytes, SCM_CREDENTIALS, &credentials, sizeof credentials);
}

bool writeProcFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0) ::close(fd);
  return written;
}

// The first process of the attacker's pid namespace (see "forge"); true when the move it
// wrote in the child's name was served.
bool forgedMoveServed(const std::string& path) {
  const std::string socketPath = Platform::Xpc::socketPath(PrivilegedTrash::machService);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const pid_t application = ::fork();
  if (application == 0) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(120);
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::execl("/kelvra/KelvraTestClient", "KelvraTestClient", "version", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int stopped = 0;
  if (application < 0 || ::waitpid(application, &stopped, 0) != application || !WIFSTOPPED(stopped)) ::_exit(121);
  std::puts("ready");
  std::fflush(stdout);
  const auto encoded = Plist::encode(Plist::Value(Plist::Dictionary{
      {"selector", Plist::Value(std::string(PrivilegedTrash::Selector::moveToTrash))},
      {"arguments", Plist::Value(Plist::Array{Plist::Value(Plist::Array{Plist::Value(path)}),
                                              Plist::Value(Plist::Array{Plist::Value(false)})})}}));
  bool served = false;
  const auto token = Testing::nextFrame(fd);
  if (encoded && token && token->size() == Platform::Xpc::tokenSize &&
      sendNaming(fd, application, Platform::Xpc::frameCall(*token, *encoded))) {
    while (const auto body = Testing::nextFrame(fd))
      if ((served = Platform::Xpc::decodeReply(*body).has_value())) break;
  }
  ::kill(application, SIGKILL);
  ::waitpid(application, nullptr, 0);
  return served;
}

[[noreturn]] void forge(const std::string& path) {
  const std::string user = std::to_string(::getuid()), group = std::to_string(::getgid());
  if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0 || !writeProcFile("/proc/self/setgroups", "deny") ||
      !writeProcFile("/proc/self/uid_map", "0 " + user + " 1") ||
      !writeProcFile("/proc/self/gid_map", "0 " + group + " 1"))
    ::_exit(6);
  const pid_t first = ::fork();  // pid 1 of the new namespace
  if (first == 0) {
    std::puts(forgedMoveServed(path) ? "served" : "refused");
    std::fflush(stdout);
    ::_exit(0);
  }
  int raw = 0;
  const int status = first >= 0 && ::waitpid(first, &raw, 0) == first && WIFEXITED(raw) ? WEXITSTATUS(raw) : 7;
  // Ended at once: the leak check that a sanitized build runs at exit cannot trace this
  // process's threads inside the namespace it made.
  std::fflush(stdout);
  ::_exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  const bool held = argc > 2 && std::strcmp(argv[1], "held") == 0;
  if (held) {
    argv[1] = argv[0];
    ++argv;
    --argc;
  }
  if (argc < 2) return 64;
  const std::string mode = argv[1];
  if (mode == "forge" && argc == 3) forge(argv[2]);
  auto opened = connectToHelper();
  if (!opened) return 2;
  auto& connection = *opened;
  if (held && !acceptedThenHeld(connection, patience)) return 3;
  if (mode == "version") return versionCall(connection);
  if (mode == "call" && argc >= 3) {
    const auto arguments = parseArguments(argv + 3, argv + argc);
    if (!arguments) return 64;
    const auto reply = connection.call(PrivilegedTrash::interface(), Message{argv[2], *arguments}, patience);
    if (!reply) return noReply(connection);
    const auto xml = Plist::encode(Plist::Value(*reply), Plist::Format::xml);
    std::fputs(xml ? xml->c_str() : "", stdout);
    return 0;
  }
  if (mode == "refusals" && argc == 3) {
    Plist::Array paths(std::stoul(argv[2]), Plist::Value("/"));
    const Message move{std::string(PrivilegedTrash::Selector::moveToTrash),
                       {Plist::Value(std::move(paths)), Plist::Value(Plist::Array{})}};
    const auto reply = connection.call(PrivilegedTrash::interface(), move, patience);
    if (!reply) return noReply(connection);
    std::printf("answered %zu\n", reply->at(1).as<Plist::Array>()->size());
    return 0;
  }
  if (mode == "partial") {
    const auto token = connection.token(patience);
    if (!token) return 3;
    constexpr std::uint32_t size = Platform::Xpc::maximumMessageSize;
    std::string begun = {static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                         static_cast<char>(size)};
    begun += *token;
    begun.resize(4 + size - 1, 'p');
    std::puts(connection.sendRaw(begun) ? "sent" : "closed");
    std::fflush(stdout);
    char line[16];
    static_cast<void>(std::fgets(line, sizeof line, stdin));
    return 0;
  }
  if (mode == "twice" && argc == 3) {
    const int first = versionCall(connection);
    std::fflush(stdout);
    ::usleep(static_cast<useconds_t>(std::atof(argv[2]) * 1e6));
    return first != 0 ? first : versionCall(connection);
  }
  const auto token = connection.token(patience);
  if (!token) return 3;
  const std::size_t padding = mode == "bomb" && argc == 3 ? std::stoul(argv[2]) : 0;
  const std::string bad = badMessage(mode, *token, padding);
  if (bad.empty()) return 64;
  connection.sendRaw(bad);
  return connection.closedByPeer(patience) ? 0 : 4;
}
