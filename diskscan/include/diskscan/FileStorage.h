#pragma once
// The application's one-call summary of how one file holds its storage.
#include <cstdint>
#include <optional>
#include <string>

namespace DiskScanKit {

struct FileStorage {
  /// The clone stream a file belongs to.
  struct Clone {
    std::int64_t device = 0;              ///< the volume's device number
    std::uint64_t id = 0;                 ///< the stream's clone id
    std::optional<std::int64_t> files;    ///< files sharing the stream, when reported
    friend bool operator==(const Clone&, const Clone&) = default;
  };

  std::int64_t freesAlone = 0;  ///< bytes that removing this file alone frees (0 for a clone)
  std::optional<Clone> clone;
  friend bool operator==(const FileStorage&, const FileStorage&) = default;

  /// The storage of the file at `path` (a link read as itself), given its allocated bytes
  /// and device number from the caller's own lstat. Hard links are not considered: the
  /// file is judged as having one name.
  static FileStorage read(const std::string& path, std::int64_t allocated, std::int32_t device);
};

}  // namespace DiskScanKit
