#pragma once
// The key under which node names are indexed: two names have equal keys exactly when
// FileNode::namesEqual holds for them. ASCII names are their own key.
#include <algorithm>
#include <string>
#include <string_view>

#include "platform/UnicodeText.h"

namespace DiskScanKit {

inline bool isASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

inline std::string nameKey(std::string_view name) {
  return isASCII(name) ? std::string(name) : Platform::canonicalKey(name);
}

}  // namespace DiskScanKit
