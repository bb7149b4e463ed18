#pragma once
// The stored record of one trash batch and its items, and its JSON form on disk.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Date.h"
#include "platform/Uuid.h"
#include "trash/TrashReceipt.h"

namespace TrashKit {

/// One removal batch as the removal history keeps it. A plain value with equality over
/// all fields; its identity is `id`.
///
/// Stored form: one UTF-8 JSON object, keys sorted, dates as whole-second ISO-8601 in
/// UTC, the Dock record as Base64, absent fields left out. A text that is not valid
/// UTF-8 (a path with such bytes) is written as its U+FFFD-repaired text under its own
/// key, for readers that only display it, and exactly, as Base64 of its bytes, under the
/// same key followed by "Bytes" ("originalPathBytes"); reading takes the exact bytes back.
struct RemovalRecord {
  static constexpr std::int64_t currentFormatVersion = 1;

  /// One item of the batch; its identity is `trashedPath`.
  struct Item {
    std::string originalPath;
    std::string trashedPath;
    /// The size figure the application gave.
    std::int64_t bytes = 0;
    bool isDirectory = false;
    /// Inode number in the Trash right after the move.
    std::optional<std::uint64_t> inode;
    /// When it was put back.
    std::optional<Platform::Date> restored;
    /// The Dock tile record of the application at `originalPath` (see DockTiles).
    std::optional<std::string> dock;

    /// A receipt for this item as part of the record `record`.
    TrashReceipt receipt(const Platform::Uuid& record) const;

    bool operator==(const Item&) const = default;
  };

  /// Why stored bytes are not a record this build can use; `key` names the offending
  /// key ("" when the JSON itself is malformed).
  class DecodingError : public std::runtime_error {
   public:
    DecodingError(std::string key, const std::string& description)
        : std::runtime_error(description), key_(std::move(key)) {}
    const std::string& key() const { return key_; }

   private:
    std::string key_;
  };

  std::int64_t formatVersion = currentFormatVersion;
  Platform::Uuid id;
  /// When the batch began.
  Platform::Date date;
  /// The caller's words for where the removal came from and what was removed, unchanged.
  std::optional<std::string> source;
  std::optional<std::string> subject;
  /// In receipt order.
  std::vector<Item> items;
  /// How many leading items are known to have left the Trash (set by pruning).
  std::optional<std::int64_t> knownGone;

  /// The sum of the items' byte figures.
  std::int64_t bytes() const;

  /// The stored form. Throws DecodingError when a text holds a NUL byte (it could not
  /// be read back).
  std::string encoded() const;

  /// Reads the stored form. Throws DecodingError when the bytes are not JSON, a required
  /// key is missing or of another type, a text holds a NUL byte, or the format is newer
  /// than `currentFormatVersion` ("Removal record format 2 is newer than this build
  /// understands.", on the key "formatVersion"). Unknown keys are ignored.
  static RemovalRecord decoded(std::string_view json);

  bool operator==(const RemovalRecord&) const = default;
};

}  // namespace TrashKit
