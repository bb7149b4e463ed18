#pragma once
// One file of a duplicate search.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace DiskScanKit {

struct DuplicateFile {
  /// Whether a whole file name (extension included) carries a counter at its end or a
  /// copy word; backup words do not count.
  static bool nameHasCopyMarker(std::string_view name);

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
