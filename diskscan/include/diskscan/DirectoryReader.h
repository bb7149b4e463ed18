#pragma once
// One open folder and the buffer its bulk reads fill. The scanner makes one per folder
// it reads, the folder listing one per listing. Not thread-safe: one owner at a time.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "diskscan/DirectoryReaderError.h"
#include "platform/BulkDirectory.h"
#include "platform/FileDescriptor.h"

namespace DiskScanKit {

class DirectoryReader {
 public:
  using Entry = Platform::BulkDirectory::Entry;

  /// Opens `path` (links followed; through `openLong` when the path is too long for one
  /// open) and allocates `bufferSize` bytes. Throws `DirectoryReaderError::open` with
  /// the path and errno when the folder cannot be opened (nothing is then allocated),
  /// or with ENOMEM when the buffer cannot be had (the folder is closed again).
  DirectoryReader(std::string path, std::int64_t bufferSize, bool retainFileNames);
  /// Reads `folder`, already open, whose path is `path`; throws as above (with ENOMEM)
  /// when the buffer cannot be had.
  DirectoryReader(Platform::FileDescriptor folder, std::string path, std::int64_t bufferSize, bool retainFileNames);
  /// Closes the descriptor. The buffer is kept for the next reader of the same size on
  /// this thread (one per thread, freed with the thread).
  ~DirectoryReader();
  DirectoryReader(const DirectoryReader&) = delete;
  DirectoryReader& operator=(const DirectoryReader&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  /// Hands the open descriptor over; the reader reads nothing after this.
  Platform::FileDescriptor takeDescriptor() { return std::move(fd_); }
  /// Examines the entries of a large batch on up to `threads` threads side by side, in
  /// place of one at a time; they are still visited in listing order on the caller's
  /// thread. For a caller that reads one big folder alone (an update's listing of a
  /// folder that gained thousands of entries); a scan's workers read folders side by side.
  void examineSideBySide(std::size_t threads) { threads_ = threads; }
  std::int64_t bufferSize() const { return bufferSize_; }
  bool retainFileNames() const { return retainFileNames_; }

  /// One bulk read: calls `visit(const Entry&)` for each entry of the batch in listing
  /// order ("." and ".." are left out). Returns the number of records the batch held
  /// (above 0 while the folder has more), 0 when the folder has no more entries, or -1
  /// with errno set when the read failed. Names point into the buffer and last until
  /// the next read; a non-folder entry's name is empty unless file names are retained.
  template <class Visit>
  long read(Visit&& visit) {
    const auto filled =
        Platform::BulkDirectory::readRecords(fd_.get(), buffer_.get(), static_cast<std::size_t>(bufferSize_));
    if (!filled) {
      errno = filled.error();
      return -1;
    }
    if (*filled == 0) return 0;
    long records = 0;
    if (threads_ > 1) {
      for (Entry& entry : examineBatch(*filled, records)) {
        if (!retainFileNames_ && entry.objectType != Platform::BulkDirectory::folderType) entry.name = entry.name.substr(0, 0);
        visit(static_cast<const Entry&>(entry));
      }
      return records;
    }
    Platform::BulkDirectory::RecordCursor cursor(buffer_.get(), *filled);
    Platform::BulkDirectory::Record record;
    while (cursor.next(record)) {
      ++records;
      if (Platform::BulkDirectory::isDotOrDotDot(record.name)) continue;
      Entry entry = Platform::BulkDirectory::attributes(fd_.get(), record);
      // An empty view that still points into the buffer: some callers copy from it.
      if (!retainFileNames_ && entry.objectType != Platform::BulkDirectory::folderType) entry.name = entry.name.substr(0, 0);
      visit(static_cast<const Entry&>(entry));
    }
    return records;
  }

  /// Opens a folder whose path may be longer than the system's limit: the longest
  /// leading part that fits is opened at once, the rest one component at a time with
  /// openat (so "." and ".." pass through as they are). Returns the descriptor, or one
  /// that holds nothing with errno set by the open that failed; no descriptor of the
  /// walk stays open either way.
  static Platform::FileDescriptor openLong(const std::string& path);

 private:
  void allocateBuffer();
  /// Every entry of the batch of `filled` bytes in the buffer, in listing order ("." and
  /// ".." left out), examined side by side where the batch is large; `records` gets the
  /// number of records it held.
  std::vector<Entry>& examineBatch(std::size_t filled, long& records);

  std::string path_;
  Platform::FileDescriptor fd_;
  std::int64_t bufferSize_;
  bool retainFileNames_;
  std::size_t threads_ = 1;
  std::unique_ptr<char[]> buffer_;
  std::vector<Platform::BulkDirectory::Record> batch_;
  std::vector<Entry> examined_;
};

}  // namespace DiskScanKit
