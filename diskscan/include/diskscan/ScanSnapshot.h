#pragma once
// The folder sizes of one scan: the scanned root, the moment of the scan, the root's
// total, every folder of at least a minimum size, and the folders that could not be
// read. Stored as one JSON object (see SnapshotStore) and compared by SnapshotDiff.
// A plain immutable value: copy it freely and share it between threads.
//
// Stored form: {"date":<seconds since 2001>,"entries":{<path>:<bytes>,...},
// "formatVersion":1,"minimumBytes":<n>,"rootPath":<path>,"totalBytes":<n>,
// "unreadFolders":[<path>,...]}, compact, keys sorted, "/" not escaped.
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "diskscan/FileNode.h"
#include "platform/Date.h"

namespace DiskScanKit {

class ScanSnapshot {
 public:
  /// Folder path to the folder's allocated bytes.
  using Entries = std::map<std::string, std::int64_t>;

  /// The format this build writes; a stored snapshot of a larger version is refused.
  static constexpr std::int64_t currentFormatVersion = 1;
  /// The usual minimum folder size offered to callers (ten million bytes).
  static constexpr std::int64_t defaultMinimumBytes = 10'000'000;

  /// Why a stored snapshot could not be read (`kind`), with the key it concerns where
  /// there is one. `what()` is the reader's own text, or for a newer format
  /// "Snapshot format <n> is newer than this build understands.".
  class DecodingError : public std::runtime_error {
   public:
    enum class Kind { dataCorrupted, keyNotFound, typeMismatch, notJSON };
    DecodingError(Kind kind, std::string key, const std::string& description)
        : std::runtime_error(description), kind(kind), key(std::move(key)) {}
    Kind kind;
    std::string key;
  };

  /// Why a snapshot could not be written: a date that is not a finite number, or a
  /// path that is not valid UTF-8 (JSON text cannot hold it without changing it).
  class EncodingError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  /// The snapshot of the tree below `root`, read inside a walk of TreeAccess (a turn for
  /// waiting edits every 4,096 folders). A minimum below 1 records every folder. Folders
  /// whose contents are unknown are listed as unread (the root never is) and nothing
  /// below them is recorded. A folder whose path is not valid UTF-8 is treated like one
  /// below the minimum, and an unread folder with such a path is not listed: the stored
  /// form is JSON text, and an entry stored under a repaired path would name a folder
  /// that does not exist. Never fails.
  ScanSnapshot(const FileNode& root, Platform::Date date, std::int64_t minimumBytes);

  /// The values of a snapshot, by name, so that the two counts cannot trade places
  /// unseen: `ScanSnapshot({.rootPath = "/r", .date = d, .totalBytes = 9, .entries = e})`.
  /// Unnamed ones are empty or 0 (the date 2001-01-01).
  struct Fields {
    std::string rootPath = {};
    Platform::Date date = {};
    std::int64_t totalBytes = 0;
    std::int64_t minimumBytes = 0;
    Entries entries = {};
    std::vector<std::string> unreadFolders = {};
  };

  /// A snapshot of given values under the same rules: version 1, a negative minimum
  /// made 0, entries below the minimum dropped, unread folders sorted (duplicates kept).
  explicit ScanSnapshot(Fields fields);

  /// The stored form (above). Throws EncodingError when the date is NaN or infinite or
  /// a path is not valid UTF-8.
  std::string json() const;

  /// The snapshot a stored form holds, exactly as it holds it (nothing clamped, filtered
  /// or sorted). Throws DecodingError: a newer "formatVersion" (nothing after it is
  /// read), a missing key (all but "unreadFolders", which may be absent or null), a
  /// value of another type, a path holding a NUL character, or text that is not JSON.
  static ScanSnapshot fromJSON(std::string_view json);

  std::int64_t formatVersion() const { return formatVersion_; }
  const std::string& rootPath() const { return rootPath_; }
  Platform::Date date() const { return date_; }
  std::int64_t totalBytes() const { return totalBytes_; }
  std::int64_t minimumBytes() const { return minimumBytes_; }
  const Entries& entries() const { return entries_; }
  /// Ascending (byte order) in a snapshot made here.
  const std::vector<std::string>& unreadFolders() const { return unreadFolders_; }

  bool operator==(const ScanSnapshot&) const = default;

 private:
  ScanSnapshot() = default;

  std::int64_t formatVersion_ = currentFormatVersion;
  std::string rootPath_;
  Platform::Date date_;
  std::int64_t totalBytes_ = 0;
  std::int64_t minimumBytes_ = 0;
  Entries entries_;
  std::vector<std::string> unreadFolders_;
};

}  // namespace DiskScanKit
