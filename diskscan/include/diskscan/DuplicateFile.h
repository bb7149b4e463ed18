#pragma once
// One file of a duplicate search: a file with several hard-link names is one
// DuplicateFile, shown by the name the keeper rule puts first.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diskscan/CloneStream.h"
#include "diskscan/PathMove.h"
#include "platform/Date.h"

namespace DiskScanKit {

struct DuplicateFile {
  /// How a file shares its storage. Equal by case and payload.
  class Sharing {
   public:
    enum class Kind { unshared, hardLinked, clone, partial };

    /// The file owns all of its blocks.
    static Sharing unshared() { return Sharing(Kind::unshared, 0, std::nullopt); }
    /// The file has `names` hard-link names (2 or more).
    static Sharing hardLinked(std::int64_t names) { return Sharing(Kind::hardLinked, names, std::nullopt); }
    /// The file shares all of its blocks with a clone stream of `files` files, when known.
    static Sharing clone(std::optional<std::int64_t> files) { return Sharing(Kind::clone, 0, files); }
    /// The file shares part of its blocks with other files.
    static Sharing partial() { return Sharing(Kind::partial, 0, std::nullopt); }

    Kind kind() const { return kind_; }
    /// The payload of `hardLinked`; 0 for the other cases.
    std::int64_t names() const { return names_; }
    /// The payload of `clone`; absent for the other cases.
    std::optional<std::int64_t> files() const { return files_; }

    friend bool operator==(const Sharing&, const Sharing&) = default;

   private:
    Sharing(Kind kind, std::int64_t names, std::optional<std::int64_t> files)
        : kind_(kind), names_(names), files_(files) {}
    Kind kind_;
    std::int64_t names_;
    std::optional<std::int64_t> files_;
  };

  std::string path;                ///< of its names, the one the keeper rule puts first
  std::int64_t logicalSize = 0;    ///< st_size
  std::int64_t allocatedBytes = 0; ///< st_blocks x 512
  std::int64_t privateBytes = 0;   ///< bytes no other file shares; 0 with two or more names
  Platform::Date modified;         ///< st_mtim
  Sharing sharing = Sharing::unshared();
  std::vector<std::string> otherNames;  ///< its other names among the searched paths, in keeper order
  std::int64_t linkCount = 1;
  std::int64_t unsharedBytes = 0;  ///< what removing every name frees by itself (0 for a clone)
  std::optional<CloneStream> cloneStream;
  std::optional<std::uint64_t> fileNumber;  ///< the three facts below are present when measured
  std::optional<std::int32_t> device;
  std::optional<std::int64_t> changeTime;   ///< st_ctim in nanoseconds since 1970
  /// Its file system never writes its pages back (tmpfs, ramfs) or is an overlay: once a
  /// page of it is written through a shared mapping, further writes through the mapping
  /// move none of its times, so they cannot tell whether its bytes are still those read.
  /// A recheck reads it again whatever they say (and it stays marked: no read can
  /// settle it for good).
  bool mayHideMappedWrites = false;

  /// What a caller says of a file it describes itself, by name: three byte counts sit
  /// side by side here and must not trade places unseen.
  struct Fields {
    std::string path;
    std::int64_t logicalSize = 0;
    std::int64_t allocatedBytes = 0;
    std::int64_t privateBytes = 0;
    Platform::Date modified{};
    Sharing sharing = Sharing::unshared();
    std::vector<std::string> otherNames{};
  };

  DuplicateFile() = default;
  /// A file described by its caller: `DuplicateFile({.path = p, .logicalSize = 10, ...})`.
  /// The link count is the payload of a `hardLinked` sharing of 2 or more, else 1; with
  /// two or more names `privateBytes` is stored as 0 and `unsharedBytes` is
  /// `allocatedBytes`, otherwise `unsharedBytes` is `privateBytes`. The measured facts
  /// (clone stream, file number, device, change time) are absent.
  explicit DuplicateFile(Fields fields);

  friend bool operator==(const DuplicateFile&, const DuplicateFile&) = default;

  /// A file from its path, its other hard-link names, its lstat record `info` and the
  /// user's home folder: names in keeper order, block sharing read from the first.
  static DuplicateFile measured(const std::string& path, const std::vector<std::string>& otherNames,
                                const struct stat& info, const std::string& home);

  /// Whether `info` (a fresh lstat) still shows the file that was compared.
  bool isAsCompared(const struct stat& info) const;

  /// The file with the names that `move` covers rewritten, on `newDevice` when both
  /// devices are known.
  DuplicateFile moved(const PathMove& move, std::optional<std::int32_t> newDevice) const;

  /// Whether a whole file name (extension included) carries a counter at its end or a
  /// copy word; backup words do not count.
  static bool nameHasCopyMarker(std::string_view name);
};

}  // namespace DiskScanKit

template <>
struct std::hash<DiskScanKit::DuplicateFile::Sharing> {
  std::size_t operator()(const DiskScanKit::DuplicateFile::Sharing& sharing) const noexcept {
    std::size_t hash = static_cast<std::size_t>(sharing.kind()) * 0x9E3779B97F4A7C15ULL;
    hash ^= std::hash<std::int64_t>()(sharing.names()) + (hash << 6);
    if (sharing.files()) hash ^= std::hash<std::int64_t>()(*sharing.files()) + 0x7F4A7C15ULL + (hash >> 2);
    return hash;
  }
};

template <>
struct std::hash<DiskScanKit::DuplicateFile> {
  std::size_t operator()(const DiskScanKit::DuplicateFile& file) const noexcept {
    return std::hash<std::string>()(file.path) ^ (std::hash<std::int64_t>()(file.logicalSize) << 1);
  }
};
