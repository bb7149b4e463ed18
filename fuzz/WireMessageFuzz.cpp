// The helper's wire: the body of a call as a client sends it (behind its token), and of
// a reply. What decodes encodes to a frame that decodes to the same message, or the
// encoder refuses it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "SameValue.h"
#include "platform/XpcMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace Xpc = Platform::Xpc;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  // The length prefix, and a call's token, come before the list.
  const auto list = [](std::string_view framed, std::size_t skipped) { return framed.substr(4 + skipped); };
  if (const auto call = Xpc::decodeCall(body)) {
    const std::string token(Xpc::tokenSize, 't');
    const std::string framed = Xpc::encodeCall(*call, token);
    if (!framed.empty()) {
      if (std::string_view(framed).substr(4, token.size()) != token) __builtin_trap();
      const auto again = Xpc::decodeCall(list(framed, token.size()));
      if (!again || again->selector != call->selector || !Fuzzing::same(again->arguments, call->arguments))
        __builtin_trap();
    }
  }
  if (const auto reply = Xpc::decodeReply(body)) {
    const std::string framed = Xpc::encodeReply(*reply);
    if (!framed.empty()) {
      const auto again = Xpc::decodeReply(list(framed, 0));
      if (!again || !Fuzzing::same(*again, *reply)) __builtin_trap();
    }
  }
  return 0;
}
