#include "testsupport/Plists.h"

namespace Testing {

std::string binaryCallWithTexts(std::string_view selector, const std::vector<std::string>& arguments) {
  const auto asciiString = [](std::string_view text) {
    if (text.size() < 15) return std::string(1, static_cast<char>(0x50 | text.size())) + std::string(text);
    return std::string("\x5F\x10", 2) + static_cast<char>(text.size()) + std::string(text);
  };
  // Objects: 0 the dictionary, 1-2 its keys, 3 the array, 4 the selector, 5... the arguments.
  std::vector<std::string> objects = {std::string("\xD2\x01\x02\x03\x04", 5), asciiString("arguments"),
                                      asciiString("selector")};
  std::string array(1, static_cast<char>(0xA0 | (arguments.size() < 15 ? arguments.size() : 15)));
  if (arguments.size() >= 15) array += std::string("\x10", 1) + static_cast<char>(arguments.size());
  for (size_t i = 0; i < arguments.size(); ++i) array.push_back(static_cast<char>(5 + i));
  objects.push_back(array);
  objects.push_back(asciiString(selector));
  for (const std::string& argument : arguments) objects.push_back(asciiString(argument));

  std::string out = "bplist00";
  std::vector<std::uint16_t> offsets;
  for (const std::string& object : objects) {
    offsets.push_back(static_cast<std::uint16_t>(out.size()));
    out += object;
  }
  const size_t tableAt = out.size();
  for (std::uint16_t offset : offsets) {
    out.push_back(static_cast<char>(offset >> 8));
    out.push_back(static_cast<char>(offset & 0xFF));
  }
  std::string trailer(32, '\0');
  trailer[6] = 2;  // offset size
  trailer[7] = 1;  // object reference size
  trailer[15] = static_cast<char>(objects.size());
  trailer[23] = 0;  // top object
  trailer[30] = static_cast<char>(tableAt >> 8);
  trailer[31] = static_cast<char>(tableAt & 0xFF);
  return out + trailer;
}

}  // namespace Testing
