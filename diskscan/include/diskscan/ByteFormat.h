#pragma once
// Byte counts as short text in decimal units (1 KB = 1,000 bytes), as sizes are shown
// to the user: "1 byte", "999 bytes", "1.3 KB", "123 GB". Independent of the locale.
#include <cstdint>
#include <string>

namespace DiskScanKit::ByteFormat {

/// Unit texts by index; index 0 is only used for unscaled counts.
inline constexpr const char* units[] = {"bytes", "KB", "MB", "GB", "TB", "PB"};

/// The count as text: below 1,000 as "<n> bytes" ("1 byte" for 1); otherwise one
/// decimal below 100 and whole numbers from 100, in the largest unit (up to PB) that
/// keeps the shown value below 1,000.
std::string string(std::int64_t bytes);

/// `string(bytes)` left-padded with spaces to `width` characters.
std::string padded(std::int64_t bytes, int width);

}  // namespace DiskScanKit::ByteFormat
