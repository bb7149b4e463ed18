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
// A leading "held" first asks the helper's version on the same connection (so the helper
// has accepted it), prints "accepted", and waits for a line on its input before the rest.
// Exit 2: the connection could not be opened or the helper failed the check. "No reply" is
// 3 when the helper closed the connection, 5 when it was still open after the patience,
// which is long: a test's watchdog ends a hang, and a slow machine is not a refusal.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <variant>

#include "HelperConnection.h"
#include "platform/Xpc.h"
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
