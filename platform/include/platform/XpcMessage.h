#pragma once
// Stands in for an NSXPCInterface and its allowed classes, and for the XPC wire. A call
// is one message: a selector and its arguments; its reply is a list of values. On the
// socket each is a binary property list (a dictionary: "selector" and "arguments", or
// "reply") behind a 4-byte big-endian length. A message whose selector is not declared,
// whose values are not of the declared kinds, that holds a text with a NUL byte, or whose
// length is over `maximumMessageSize`, is never delivered: the connection is closed.
//
// Who may write a call is settled before any call is read: once the listener has checked
// its caller, it sends a frame of fresh random bytes, the connection's token, and every
// call frame carries that token ahead of its property list. Bytes the caller wrote
// before the check cannot hold it, so they are never served; the client waits for the
// token before it writes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/PropertyList.h"

namespace Platform::Xpc {

/// The biggest message body either side accepts, in bytes.
constexpr std::uint32_t maximumMessageSize = 8u * 1024 * 1024;

/// What one argument or reply value may be: the allowed classes of that position.
enum class Kind {
  text,         // NSString
  number,       // NSNumber: an integer, a real or a Boolean
  boolean,      // BOOL
  int32,        // int32_t: an integer within its range
  int64,        // int64_t
  data,         // NSData
  textArray,    // {NSArray, NSString}
  numberArray,  // {NSArray, NSNumber}
};

/// The kinds of one method's arguments and of its reply's values, in order.
struct Signature {
  std::vector<Kind> arguments;
  std::vector<Kind> reply;
};

/// One call.
struct Message {
  std::string selector;
  PropertyList::Array arguments;
};

/// The methods of one protocol. Build it once, then read it from any thread.
class Interface {
 public:
  void declare(std::string selector, Signature signature);
  /// The signature of `selector`, or null when it is not declared.
  const Signature* find(std::string_view selector) const;
  /// True when the call's selector is declared and its arguments are of its kinds.
  bool admitsCall(const Message& message) const;
  /// True when `reply` has the values that `selector` replies with.
  bool admitsReply(std::string_view selector, const PropertyList::Array& reply) const;

 private:
  std::vector<std::pair<std::string, Signature>> methods_;
};

/// True when `value` is of `kind` (and holds no text with a NUL byte).
bool isOfKind(const PropertyList::Value& value, Kind kind);

/// `body` behind its four-byte big-endian length prefix: one frame of the wire.
std::string frame(std::string_view body);

/// The bytes of a connection's token.
inline constexpr std::size_t tokenSize = 16;

/// The frame that hands a caller its connection's token.
std::string encodeReady(std::string_view token);
/// The token in a frame's body; absent when the body is not one.
std::optional<std::string> decodeReady(std::string_view body);

/// A call frame: length prefix, `token` and the call's property list `body`.
std::string frameCall(std::string_view token, std::string_view body);

/// The framed forms (a call behind the connection's token); empty when a text cannot be
/// stored (a NUL byte, or not valid UTF-8).
std::string encodeCall(const Message& message, std::string_view token);
std::string encodeReply(const PropertyList::Array& reply);
/// A call's or a reply's property list (without prefix or token); absent when it is not
/// a binary property list of the dictionary described above. A call draws what its
/// decoding produces from `allowance` as well (see PropertyList::decodeBinary).
std::optional<Message> decodeCall(std::string_view body, const PropertyList::Allowance& allowance = {});
std::optional<PropertyList::Array> decodeReply(std::string_view body);

/// The folder that holds the services' sockets: $KELVRA_XPC_FOLDER when set (tests),
/// otherwise "/run/kelvra". The folder must be owned by root and writable by no one else.
std::string socketFolder();
/// The socket of `service`: socketFolder() + "/" + service + ".sock".
std::string socketPath(std::string_view service);

}  // namespace Platform::Xpc
