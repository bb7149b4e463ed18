#include "diskscan/ByteFormat.h"

#include <charconv>
#include <cmath>

namespace DiskScanKit::ByteFormat {
namespace {

constexpr int largestUnit = 5;

// std::round rounds halves away from zero, which is the rule wanted here.
double roundedToTenths(double v) { return std::round(v * 10) / 10; }

// Fixed-point text with the given decimals; std::to_chars never consults the locale.
std::string fixed(double v, int decimals) {
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  return std::string(buf, result.ptr);
}

}  // namespace

std::string string(std::int64_t bytes) {
  if (bytes < 1000) return bytes == 1 ? "1 byte" : std::to_string(bytes) + " bytes";

  double value = static_cast<double>(bytes) / 1000;
  int unit = 1;
  while (value >= 1000 && unit < largestUnit) {
    value /= 1000;
    ++unit;
  }
  const double r1 = roundedToTenths(value);
  const double r0 = std::round(value);
  double shown = r1 >= 100 ? r0 : r1;
  if (shown >= 1000 && unit < largestUnit) {
    ++unit;
    shown = std::round(value / 100) / 10;
  }
  return fixed(shown, shown >= 100 ? 0 : 1) + " " + units[unit];
}

std::string padded(std::int64_t bytes, int width) {
  std::string text = string(bytes);
  // The texts are ASCII, so bytes are characters.
  if (static_cast<int>(text.size()) < width) text.insert(0, static_cast<size_t>(width) - text.size(), ' ');
  return text;
}

}  // namespace DiskScanKit::ByteFormat
