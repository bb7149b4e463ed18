/*
 * Turns calls and replies into length-prefixed frames and back, and checks their values against
 * declared signatures. A call's body is the token followed by a binary property list with the keys
 * selector and arguments; a reply's is a list with the key reply and no token. The encoders write
 * the length prefix, while the decoders expect a body from which prefix and token are already
 * gone. Decoding checks only the outer shape, so the caller still has to put the result to
 * admitsCall or admitsReply.
 */
#include "platform/XpcMessage.h"

#include <cstdlib>
#include <limits>
#include "platform/PathText.h"
#include "platform/Settings.h"

namespace Platform::Xpc {
namespace {

namespace Plist = PropertyList;

// A NUL inside a text would cut it short wherever it is read as a C string, so such a text is
// refused.
bool isCleanText(const Plist::Value& value) {
  const auto* text = value.as<std::string>();
  return text != nullptr && text->find('\0') == std::string::npos;
}

// A boolean also counts as a number here, while the int32 and int64 kinds take a stored integer
// only.
bool isNumber(const Plist::Value& value) {
  return value.as<std::int64_t>() || value.as<double>() || value.as<bool>();
}

// The counts must match exactly: no value is optional and none may be left over.
bool allOfKinds(const Plist::Array& values, const std::vector<Kind>& kinds) {
  if (values.size() != kinds.size()) return false;
  for (size_t i = 0; i < values.size(); ++i)
    if (!isOfKind(values[i], kinds[i])) return false;
  return true;
}

// `first` and `second` behind one four-byte big-endian length prefix.
std::string framedParts(std::string_view first, std::string_view second) {
  // The prefix counts both parts but not its own four bytes: parts of 16 and 284 bytes give 300,
  // written as 0, 0, 1, 44.
  const auto size = static_cast<std::uint32_t>(first.size() + second.size());
  std::string out;
  out.reserve(4 + size);
  out.push_back(static_cast<char>(size >> 24));
  out.push_back(static_cast<char>(size >> 16));
  out.push_back(static_cast<char>(size >> 8));
  out.push_back(static_cast<char>(size));
  out.append(first).append(second);
  return out;
}

// `value` as a binary property list behind `token` (empty for a reply) and the length
// prefix; empty when a text cannot be stored.
std::string framed(const Plist::Value& value, std::string_view token) {
  const auto encoded = Plist::encode(value, Plist::Format::binary);
  if (!encoded) return {};
  return framedParts(token, *encoded);
}

}  // namespace

std::string frame(std::string_view body) { return framedParts(body, {}); }

bool isOfKind(const Plist::Value& value, Kind kind) {
  switch (kind) {
    case Kind::text:
      return isCleanText(value);
    case Kind::number:
      return isNumber(value);
    case Kind::boolean:
      return value.as<bool>() != nullptr;
    case Kind::int32: {
      // Integers are held in 64 bits, so the range is tested here: 2147483647 passes and
      // 2147483648 is refused.
      const auto* n = value.as<std::int64_t>();
      return n && *n >= std::numeric_limits<std::int32_t>::min() && *n <= std::numeric_limits<std::int32_t>::max();
    }
    case Kind::int64:
      return value.as<std::int64_t>() != nullptr;
    case Kind::data:
      return value.as<Plist::Data>() != nullptr;
    case Kind::textArray:
    case Kind::numberArray: {
      const auto* array = value.as<Plist::Array>();
      if (!array) return false;
      // An empty array passes for both kinds; one item of the wrong sort refuses the whole array.
      for (const Plist::Value& item : *array)
        if (kind == Kind::textArray ? !isCleanText(item) : !isNumber(item)) return false;
      return true;
    }
  }
  return false;
}

void Interface::declare(std::string selector, Signature signature) {
  methods_.emplace_back(std::move(selector), std::move(signature));
}

const Signature* Interface::find(std::string_view selector) const {
  // Searched in the order of declaration, so the first signature counts if a selector is declared
  // twice.
  for (const auto& [name, signature] : methods_)
    if (name == selector) return &signature;
  return nullptr;
}

bool Interface::admitsCall(const Message& message) const {
  const Signature* signature = find(message.selector);
  return signature && allOfKinds(message.arguments, signature->arguments);
}

bool Interface::admitsReply(std::string_view selector, const Plist::Array& reply) const {
  const Signature* signature = find(selector);
  return signature && allOfKinds(reply, signature->reply);
}

std::string encodeReady(std::string_view token) { return frame(token); }

std::optional<std::string> decodeReady(std::string_view body) {
  // The length must be exact, because the service cuts tokenSize bytes off each call before
  // decoding it.
  if (body.size() != tokenSize) return std::nullopt;
  return std::string(body);
}

std::string frameCall(std::string_view token, std::string_view body) { return framedParts(token, body); }

std::string encodeCall(const Message& message, std::string_view token) {
  Plist::Dictionary call;
  call.emplace("selector", Plist::Value(message.selector));
  call.emplace("arguments", Plist::Value(message.arguments));
  return framed(Plist::Value(std::move(call)), token);
}

std::string encodeReply(const Plist::Array& reply) {
  Plist::Dictionary dict;
  dict.emplace("reply", Plist::Value(reply));
  return framed(Plist::Value(std::move(dict)), {});
}

std::optional<Message> decodeCall(std::string_view body, const Plist::Allowance& allowance) {
  auto value = Plist::decodeBinary(body, allowance);
  if (!value) return std::nullopt;
  auto* call = value->as<Plist::Dictionary>();
  if (!call) return std::nullopt;
  const auto selector = call->find("selector"), arguments = call->find("arguments");
  // Both keys must be there with the right type; other keys are ignored.
  if (selector == call->end() || !isCleanText(selector->second) || arguments == call->end() ||
      !arguments->second.as<Plist::Array>())
    return std::nullopt;
  // Moved, not copied: a large call is held once.
  return Message{std::move(*selector->second.as<std::string>()), std::move(*arguments->second.as<Plist::Array>())};
}

std::optional<Plist::Array> decodeReply(std::string_view body) {
  auto value = Plist::decodeBinary(body, {});
  if (!value) return std::nullopt;
  auto* reply = value->as<Plist::Dictionary>();
  if (!reply) return std::nullopt;
  const auto found = reply->find("reply");
  if (found == reply->end() || !found->second.as<Plist::Array>()) return std::nullopt;
  return std::move(*found->second.as<Plist::Array>());
}

std::string socketFolder() {
  return Settings::xpcFolder().value_or("/run/kelvra");
}

// Client and listener both take the path from here, so they meet at the same socket: with no
// folder set, "echo" gives /run/kelvra/echo.sock.
std::string socketPath(std::string_view service) {
  return PathText::appendingPathComponent(socketFolder(), std::string(service) + ".sock");
}

}  // namespace Platform::Xpc
