#pragma once
// Hand-made property lists that the property-list library refuses to write.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Testing {

/// A binary property list of a call, {"arguments": [texts...], "selector": selector},
/// written byte by byte so that the texts may hold NUL bytes. All texts must be ASCII
/// and shorter than 256 bytes; at most 200 arguments.
std::string binaryCallWithTexts(std::string_view selector, const std::vector<std::string>& arguments);

}  // namespace Testing
