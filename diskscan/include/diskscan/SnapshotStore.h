#pragma once
// Scan snapshots on disk: one folder per scanned root under the store's directory, one
// JSON file per snapshot. Every operation reads the disk afresh; nothing is kept in
// memory but the directory. Folders are made with mode 0700 and files written whole and
// atomically with mode 0600: they are the user's private data.
//
// Takes no locks and holds no mutable state: every operation may be called from any
// thread, and several stores may share one directory.
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "diskscan/ScanSnapshot.h"
#include "platform/Date.h"

namespace DiskScanKit {

/// One stored snapshot file, as a listing describes it.
struct SnapshotInfo {
  /// The snapshot's file; also the value's identity.
  std::string url;
  /// The root path as stored in the file (not standardized).
  std::string rootPath;
  Platform::Date date;
  std::int64_t totalBytes = 0;

  const std::string& id() const { return url; }
  bool operator==(const SnapshotInfo&) const = default;
};

class SnapshotStore {
 public:
  /// A failed save or load: the system's error number and what was being done.
  class Error : public std::runtime_error {
   public:
    Error(const std::string& what, int error);
    int error;
  };

  /// A store over `directory`, or over `defaultDirectory()` when it is absent. Nothing
  /// is created or read.
  explicit SnapshotStore(std::optional<std::string> directory = std::nullopt);

  /// "<home>/Library/Application Support/Kelvra/Snapshots" of the signed-in user.
  static std::string defaultDirectory();

  /// The name of a root's folder: the 64-bit FNV-1a hash of the standardized root path's
  /// UTF-8 bytes as 16 lower-case hexadecimal digits. Every spelling of one root that
  /// standardizes alike gets the same name.
  static std::string folderName(const std::string& rootPath);

  const std::string& directory() const { return directory_; }
  /// `directory()` with the root's folder name appended. Creates nothing.
  std::string folder(const std::string& rootPath) const;

  /// Writes the snapshot into its root's folder (made with its parents when missing)
  /// under a name made of its date in UTC to the millisecond and 8 random hexadecimal
  /// digits, and returns its description. Throws ScanSnapshot::EncodingError when the
  /// snapshot cannot be stored as it is (then nothing is created), or Error when the
  /// folder cannot be made or the file written (no partial file is left behind). Never
  /// prunes.
  SnapshotInfo save(const ScanSnapshot& snapshot) const;

  /// The snapshots of one root, newest first; equal dates by file name, the greater
  /// first. Only the header of each file is decoded. Names that begin with "." or do not
  /// end in ".json", unreadable files, files that are not snapshots, files of a newer
  /// format and files of another root are left out; an unreadable or missing folder
  /// gives nothing. Creates nothing.
  std::vector<SnapshotInfo> snapshots(const std::string& rootPath) const;

  /// The whole snapshot behind `info`. Throws Error when the file cannot be read, or
  /// ScanSnapshot::DecodingError (a newer format among them).
  ScanSnapshot load(const SnapshotInfo& info) const;

  /// Removes every listed snapshot of the root but the newest `keeping` (none kept when
  /// it is 0 or less). Files the listing leaves out are never removed; a failed removal
  /// is passed over.
  void prune(const std::string& rootPath, std::int64_t keeping) const;

  /// Calls `body` with every stored snapshot that can be read, of every root, one file
  /// in memory at a time, on the calling thread, in no particular order. Folders and
  /// files whose names begin with "." are passed over, as is every file that cannot be
  /// read or decoded. The folder a file lies in is not checked against its root path.
  void eachSnapshot(const std::function<void(const ScanSnapshot&)>& body) const;

 private:
  std::string directory_;
};

}  // namespace DiskScanKit
