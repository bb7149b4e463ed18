// The XML form: every property list that decodes (XML, as Info.plist files and launch
// property lists are, or binary, whose values any XML writer must also meet) encodes to
// XML that decodes to the same list, its dates to the second, or the encoder refuses it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "SameValue.h"
#include "platform/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace Plist = Platform::PropertyList;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto value = Plist::decode(bytes);
  if (!value) return 0;
  const auto xml = Plist::encode(*value, Plist::Format::xml);
  if (!xml) return 0;
  const auto again = Plist::decode(*xml);
  if (!again || !Fuzzing::same(*again, *value, true)) __builtin_trap();
  return 0;
}
