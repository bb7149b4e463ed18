/*
 * Compares file names, taking two spellings with the same canonical key as one name; the raw bytes
 * are tried first, and keys are built just when a name goes beyond ASCII.
 */
#include <algorithm>

#include "tree/NameKey.h"
#include "diskscan/FileNode.h"
#include "platform/UnicodeText.h"

namespace DiskScanKit {

bool FileNode::namesEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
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
