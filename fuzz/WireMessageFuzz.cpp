// The helper's wire: the body of a call as a client sends it, and of a reply.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/XpcMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  Platform::Xpc::decodeCall(body);
  Platform::Xpc::decodeReply(body);
  return 0;
}
