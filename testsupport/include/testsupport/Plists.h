#pragma once
// Hand-made property lists that the property-list library refuses to write.
#include <string>
#include <string_view>

namespace Testing {

/// A binary property list of a call, {"arguments": [argument], "selector": selector},
/// written byte by byte so that `argument` may hold a NUL byte. Both texts must be ASCII
/// and shorter than 15 bytes.
std::string binaryCallWithText(std::string_view selector, std::string_view argument);

}  // namespace Testing
