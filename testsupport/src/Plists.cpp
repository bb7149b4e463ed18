#include "testsupport/Plists.h"

#include <vector>

namespace Testing {

std::string binaryCallWithText(std::string_view selector, std::string_view argument) {
  const auto asciiString = [](std::string_view text) {
    return std::string(1, static_cast<char>(0x50 | text.size())) + std::string(text);
  };
  // Objects: 0 the dictionary, 1-2 its keys, 3 the selector, 4 the array, 5 the argument.
  const std::vector<std::string> objects = {
      std::string("\xD2\x01\x02\x03\x04", 5), asciiString("arguments"), asciiString("selector"),
      // values are in key order: arguments (the array, 4) then selector (3)
      asciiString(selector), std::string("\xA1\x05", 2), asciiString(argument)};
  std::string out = "bplist00";
  std::vector<unsigned char> offsets;
  for (const std::string& object : objects) {
    offsets.push_back(static_cast<unsigned char>(out.size()));
    out += object;
  }
  // Values of the dictionary: "arguments" -> object 4, "selector" -> object 3.
  out[8 + 3] = 0x04;
  out[8 + 4] = 0x03;
  const size_t tableAt = out.size();
  for (unsigned char offset : offsets) out.push_back(static_cast<char>(offset));
  std::string trailer(32, '\0');
  trailer[6] = 1;  // offset size
  trailer[7] = 1;  // object reference size
  trailer[15] = static_cast<char>(objects.size());
  trailer[23] = 0;  // top object
  trailer[31] = static_cast<char>(tableAt);
  return out + trailer;
}

}  // namespace Testing
