/*
 * Compares file names for equality and order, by bytes where that is enough and otherwise by
 * canonical key, so different spellings of one key count as the same name.
 */
#include <algorithm>

#include "diskscan/FileNode.h"
#include "platform/UnicodeText.h"

namespace DiskScanKit {
namespace {

bool isASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

bool FileNode::namesEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Normalisation leaves ASCII unchanged, so differing bytes settle it without building keys.
  if (isASCII(a) && isASCII(b)) return false;
  return Platform::canonicalKey(a) == Platform::canonicalKey(b);
}

std::strong_ordering FileNode::compareNames(std::string_view a, std::string_view b) {
  if (a == b) return std::strong_ordering::equal;
  if (isASCII(a) && isASCII(b)) return a <=> b;
  // UTF-8 byte order is code point order.
  return Platform::canonicalKey(a) <=> Platform::canonicalKey(b);
}

}  // namespace DiskScanKit
