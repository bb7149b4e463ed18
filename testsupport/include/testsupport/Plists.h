#pragma once
// Hand-made property lists that the property-list library refuses to write.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Testing {

/// A binary property list of a call, {"arguments": [texts...], "selector": selector},
/// written byte by byte so that the texts may hold NUL bytes. All texts must be ASCII
/// and shorter than 256 bytes; at most 200 arguments.
std::string binaryCallWithTexts(std::string_view selector, const std::vector<std::string>& arguments);

/// A binary property list of hand-written objects (object 0 at the top), with two-byte
/// references and four-byte offsets.
std::string binaryPlistOfObjects(const std::vector<std::string>& objects);

/// The object `kind` (0xA0 an array, 0xD0 a dictionary's half) with `n` two-byte
/// references to the one object `ref`: how a small file shares one object many times.
std::string sharedReferences(unsigned char kind, std::uint16_t n, std::uint16_t ref);

/// About 12 KB that name 2,000 x 2,000 shared copies of 4,000 bytes (16 GB expanded), as
/// a call {"arguments": [that], "selector": selector}; `copies` replaces the 2,000.
/// `padding` bytes of data that nothing refers to make the list that much larger, and
/// with it the budget that a decode of it may use.
std::string expansionBombCall(std::string_view selector, std::uint16_t copies = 2000, std::size_t padding = 0);

}  // namespace Testing
