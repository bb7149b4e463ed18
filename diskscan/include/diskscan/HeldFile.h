#pragma once
// A deleted file that a running process still holds open, and its JSON form: the record
// the helper sends to the application.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace DiskScanKit {

/// One deleted file held open by one process. Compared and hashed by all eight fields.
struct HeldFile {
  std::int32_t pid = 0;                   // the process that holds the file open
  std::string program;                    // the process's name
  std::optional<std::string> executable;  // the path of the process's executable
  std::uint32_t user = 0;                 // the process's user; 4294967295 when unreadable
  std::int64_t bytes = 0;                 // allocated size: 512-byte blocks times 512
  std::int32_t device = 0;                // the file system's device number, its low 32 bits
  std::uint64_t inode = 0;
  std::string path;                       // the path last recorded for the file; "" when withheld

  bool operator==(const HeldFile&) const = default;

  /// A JSON array of objects with the keys "pid", "program", "executable", "user",
  /// "bytes", "device", "inode", "path" in that order, compact, "executable" left out
  /// when absent. Absent when a text is not valid UTF-8.
  static std::optional<std::string> encodeList(const std::vector<HeldFile>& files);

  /// Reads such an array back. Every key but "executable" is required, with a number
  /// that fits its field or a text without NUL; other keys are ignored. Absent when
  /// `json` is not such an array.
  static std::optional<std::vector<HeldFile>> decodeList(std::string_view json);
};

}  // namespace DiskScanKit

template <>
struct std::hash<DiskScanKit::HeldFile> {
  std::size_t operator()(const DiskScanKit::HeldFile& file) const noexcept;
};
