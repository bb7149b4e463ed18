#pragma once
// A file's identity on the system: its device and inode numbers. Hard-link bookkeeping
// keys on both: a scan that crosses devices meets equal inode numbers on different
// volumes, and those are different files.
#include <cstddef>
#include <cstdint>
#include <functional>

namespace DiskScanKit {

struct FileID {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileID&, const FileID&) = default;
};

}  // namespace DiskScanKit

template <>
struct std::hash<DiskScanKit::FileID> {
  std::size_t operator()(const DiskScanKit::FileID& id) const noexcept {
    return std::hash<std::uint64_t>()(id.inode ^ (id.device * 0x9E3779B97F4A7C15ULL));
  }
};
