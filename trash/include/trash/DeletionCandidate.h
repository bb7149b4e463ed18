#pragma once
// One item the user proposes to remove.
#include <cstdint>
#include <functional>
#include <string>

namespace TrashKit {

/// An item proposed for removal, as the caller saw it. A plain value; equal when all
/// three fields are equal (paths compared as bytes), hashable so it can key a set.
struct DeletionCandidate {
  /// The item's path as the caller knows it; the guard normalises it itself.
  std::string path;
  /// The size the caller measured; the guard never reads it, plans add it up.
  std::int64_t bytes = 0;
  /// Whether the caller saw a folder; the guard refuses the item when that changed.
  bool isDirectory = false;

  bool operator==(const DeletionCandidate&) const = default;
};

}  // namespace TrashKit

template <>
struct std::hash<TrashKit::DeletionCandidate> {
  std::size_t operator()(const TrashKit::DeletionCandidate& candidate) const noexcept {
    std::size_t h = std::hash<std::string>{}(candidate.path);
    h ^= std::hash<std::int64_t>{}(candidate.bytes) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<bool>{}(candidate.isDirectory) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
  }
};
