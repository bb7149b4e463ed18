#pragma once
// One family of clones on one volume: files that share all of their blocks.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace DiskScanKit {

struct CloneStream {
  /// Two files belong to the same stream exactly when their keys are equal.
  struct Key {
    std::int32_t device = 0;  ///< the volume's device number as stat reports it
    std::uint64_t id = 0;     ///< the clone id on that volume
    friend bool operator==(const Key&, const Key&) = default;
  };

  Key key;
  /// How many files on the volume share the stream, when the file system reports it.
  std::optional<std::int64_t> files;
  friend bool operator==(const CloneStream&, const CloneStream&) = default;
};

}  // namespace DiskScanKit

template <>
struct std::hash<DiskScanKit::CloneStream::Key> {
  std::size_t operator()(const DiskScanKit::CloneStream::Key& key) const noexcept {
    return std::hash<std::uint64_t>()(key.id ^ (static_cast<std::uint64_t>(static_cast<std::uint32_t>(key.device)) *
                                                0x9E3779B97F4A7C15ULL));
  }
};

template <>
struct std::hash<DiskScanKit::CloneStream> {
  std::size_t operator()(const DiskScanKit::CloneStream& stream) const noexcept {
    const std::size_t key = std::hash<DiskScanKit::CloneStream::Key>()(stream.key);
    return stream.files ? key ^ (std::hash<std::int64_t>()(*stream.files) + 0x9E3779B97F4A7C15ULL) : key;
  }
};
