// Binary property lists as the helper meets them: wire bodies, ledgers, Info.plist files.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Every input is read as binary: the fuzzer keeps the magic once it finds it.
  if (!bytes.starts_with("bplist00")) return -1;
  if (const auto value = Platform::PropertyList::decode(bytes)) {
    // What decodes must encode again: its texts are storable by construction.
    if (!Platform::PropertyList::encode(*value)) __builtin_trap();
  }
  return 0;
}
