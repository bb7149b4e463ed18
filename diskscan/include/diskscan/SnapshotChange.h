#pragma once
// One folder whose size changed between two scan snapshots. A plain value.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace DiskScanKit {

struct SnapshotChange {
  /// What happened to the folder, with the text identifier of each case.
  enum class Kind {
    grew,        ///< "grew": present in both, the later size not smaller
    shrank,      ///< "shrank": present in both, the later size smaller
    appeared,    ///< "appeared": absent in the earlier snapshot
    disappeared  ///< "disappeared": absent in the later snapshot
  };
  /// Every kind, in case order.
  static constexpr Kind allKinds[] = {Kind::grew, Kind::shrank, Kind::appeared, Kind::disappeared};
  static std::string_view identifier(Kind kind);
  /// The kind with the text identifier `text`; absent for any other text.
  static std::optional<Kind> kindNamed(std::string_view text);

  /// The folder's path as the snapshots recorded it; also the value's identity.
  std::string path;
  /// The size in the earlier snapshot, 0 when absent there.
  std::int64_t oldBytes = 0;
  /// The size in the later snapshot, 0 when absent there.
  std::int64_t newBytes = 0;
  Kind kind = Kind::grew;

  const std::string& id() const { return path; }
  /// `newBytes` - `oldBytes`, held at the 64-bit limits instead of overflowing.
  std::int64_t delta() const;

  bool operator==(const SnapshotChange&) const = default;
};

}  // namespace DiskScanKit
