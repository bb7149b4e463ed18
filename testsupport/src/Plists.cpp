/*
 * Assembles binary property lists byte by byte: the header, the objects, a table of their offsets
 * and a 32-byte trailer that says how to read the table. Objects name each other by their index in
 * the list, so their order is part of the data. One builder writes a call with one-byte references
 * and two-byte offsets; the other takes ready-made objects with wider fields, and the expansion
 * call is built on it.
 */
#include "testsupport/Plists.h"

#include <cstdint>

namespace Testing {

std::string binaryCallWithTexts(std::string_view selector, const std::vector<std::string>& arguments) {
  // The marker's low four bits hold a length up to 14; 15 means that a length byte follows after
  // 0x10. "selector" (8) starts with 58, a text of 20 characters with 5F 10 14.
  const auto asciiString = [](std::string_view text) {
    if (text.size() < 15) return std::string(1, static_cast<char>(0x50 | text.size())) + std::string(text);
    return std::string("\x5F\x10", 2) + static_cast<char>(text.size()) + std::string(text);
  };
  // Objects: 0 the dictionary, 1-2 its keys, 3 the array, 4 the selector, 5... the arguments.
  std::vector<std::string> objects = {std::string("\xD2\x01\x02\x03\x04", 5), asciiString("arguments"),
                                      asciiString("selector")};
  std::string array(1, static_cast<char>(0xA0 | (arguments.size() < 15 ? arguments.size() : 15)));
  if (arguments.size() >= 15) array += std::string("\x10", 1) + static_cast<char>(arguments.size());
  // References are one byte wide: 200 arguments end at index 204, while more than 251 would wrap
  // round. Three arguments give A3 05 06 07.
  for (size_t i = 0; i < arguments.size(); ++i) array.push_back(static_cast<char>(5 + i));
  objects.push_back(array);
  objects.push_back(asciiString(selector));
  for (const std::string& argument : arguments) objects.push_back(asciiString(argument));

  std::string out = "bplist00";
  // Two bytes are enough for an offset: 200 arguments of 255 characters take 200 x 258 = 51,600
  // bytes.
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
  // The trailer's last three fields are eight-byte big-endian numbers, so a small value goes in
  // the last byte of its field.
  trailer[15] = static_cast<char>(objects.size());
  trailer[23] = 0;  // top object
  trailer[30] = static_cast<char>(tableAt >> 8);
  trailer[31] = static_cast<char>(tableAt & 0xFF);
  return out + trailer;
}

std::string binaryPlistOfObjects(const std::vector<std::string>& objects) {
  std::string body = "bplist00";
  std::vector<std::uint64_t> offsets;
  for (const std::string& object : objects) {
    offsets.push_back(body.size());
    body += object;
  }
  const auto bigEndian = [&](std::uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) body += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  // Taken before the loop below, because `bigEndian` appends to `body` and would move its end.
  const std::uint64_t table = body.size();
  for (std::uint64_t offset : offsets) bigEndian(offset, 4);
  // With these six unused bytes the trailer comes to 6 + 1 + 1 + 3 x 8 = 32 bytes.
  body += std::string(6, '\0');
  body += '\x04';  // offset size
  body += '\x02';  // object reference size
  bigEndian(offsets.size(), 8);
  bigEndian(0, 8);
  bigEndian(table, 8);
  return body;
}

std::string sharedReferences(unsigned char kind, std::uint16_t n, std::uint16_t ref) {
  // The count always takes the long form, two bytes after 0x11: 2,000 is written as 07 D0.
  std::string object{static_cast<char>(kind | 0x0F), '\x11', static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)};
  for (std::uint16_t i = 0; i < n; ++i) object += {static_cast<char>(ref >> 8), static_cast<char>(ref & 0xFF)};
  return object;
}

// Object 5 refers `copies` times to object 6, which refers `copies` times to the data in object 7.
// Each array takes 4 + 2 x 2,000 = 4,004 bytes in the file, yet a reader that copies at every
// reference makes 4,000,000 leaves of 4,000 bytes.
std::string expansionBombCall(std::string_view selector, std::uint16_t copies, std::size_t padding) {
  std::string leaf{'\x4F', '\x11', '\x0F', '\xA0'};  // data of 4,000 bytes
  leaf += std::string(4000, 'a');
  std::string name(1, static_cast<char>(0x5F));
  name += '\x10';
  // The length is a single byte, so the selector must be shorter than 256 bytes.
  name += static_cast<char>(selector.size());
  name += selector;
  // 0 {1: 3, 2: 4}; 1 "arguments"; 2 "selector"; 3 [5]; 4 the selector; 5 and 6 the sharing arrays; 7 the data;
  // 8 the padding, which nothing refers to.
  std::vector<std::string> objects = {std::string("\xD2\x00\x01\x00\x02\x00\x03\x00\x04", 9), "\x59" "arguments",
                                      "\x58" "selector", std::string("\xA1\x00\x05", 3), name,
                                      sharedReferences(0xA0, copies, 6), sharedReferences(0xA0, copies, 7), leaf};
  // Added last, so that the indices 0 to 7 used as references above stay right.
  if (padding > 0) {
    std::string filler{'\x4F', '\x12'};
    // Four length bytes follow 0x12, highest first: a padding of 1,000 gives 00 00 03 E8.
    for (int shift = 24; shift >= 0; shift -= 8) filler += static_cast<char>((padding >> shift) & 0xFF);
    objects.push_back(filler + std::string(padding, 'p'));
  }
  return binaryPlistOfObjects(objects);
}

}  // namespace Testing
