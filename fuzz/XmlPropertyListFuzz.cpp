// XML property lists (Info.plist files and launch property lists).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.starts_with("bplist00")) return -1;  // the binary target's inputs
  Platform::PropertyList::decode(bytes);
  return 0;
}
