#pragma once
// Bulk folder reading: stands in for getattrlistbulk with attribute lists. On Linux a
// bulk read is one getdents64 call filling the caller's buffer with listing records,
// and each listed entry's attributes come from one statx relative to the folder's
// descriptor (links not followed, no automount). What differs from the macOS call:
//  - the allocated size is the block count times 512;
//  - the file id is statx's inode number, never the listing's d_ino (which names the
//    covered inode on a mount point);
//  - a mount point (bind mounts included, which keep the device number) is known only
//    by STATX_ATTR_MOUNT_ROOT, an untriggered automount by STATX_ATTR_AUTOMOUNT;
//  - a folder's own link count is reported as 1: Linux counts its subfolders' ".."
//    there, and folders cannot be hard-linked;
//  - the records hold "." and ".." (`isDotOrDotDot`), which readers leave out;
//  - names are the raw bytes the folder listed.
// All functions are safe from any thread; the buffer belongs to the caller.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "platform/FileDescriptor.h"
#include "platform/Result.h"

namespace Platform::BulkDirectory {

/// Object type of a folder (VDIR); every other type is a non-folder entry.
inline constexpr std::uint32_t folderType = 2;
/// Object type of a regular file (VREG).
inline constexpr std::uint32_t regularFileType = 1;
/// Mount status bits of a folder entry.
inline constexpr std::uint32_t mountPointBit = 0x1;
inline constexpr std::uint32_t automountTriggerBit = 0x2;

/// One listing record as a bulk read wrote it into the buffer. `name` points into the
/// buffer and is NUL-terminated there; it is valid until the buffer is filled again.
struct Record {
  std::uint64_t listedID = 0;
  unsigned char listedType = 0;
  std::string_view name;
};

/// Layout of a getdents64 record: u64 inode, s64 offset, u16 length, u8 type, then the
/// NUL-terminated name, the whole padded to 8 bytes.
inline constexpr std::size_t recordHeaderSize = 19;

/// Walks the records of one bulk read in listing order. This is the one decoder of the
/// listing format, also fed hand-made buffers by tests. A record whose length is too
/// short for its header, or that runs past the end of the data, ends the walk (the
/// rest of the buffer is not trusted); a name without its NUL stops at the record's end.
class RecordCursor {
 public:
  RecordCursor(const char* data, std::size_t length) : at_(data), end_(data + length) {}

  /// Decodes the next record into `record`; false when there is none.
  bool next(Record& record) {
    if (static_cast<std::size_t>(end_ - at_) < recordHeaderSize) return false;
    std::uint16_t length;
    std::memcpy(&length, at_ + 16, sizeof length);
    if (length < recordHeaderSize || length > static_cast<std::size_t>(end_ - at_)) return false;
    std::memcpy(&record.listedID, at_, sizeof record.listedID);
    record.listedType = static_cast<unsigned char>(at_[18]);
    const char* name = at_ + recordHeaderSize;
    record.name = std::string_view(name, ::strnlen(name, length - recordHeaderSize));
    at_ += length;
    return true;
  }

 private:
  const char* at_;
  const char* end_;
};

/// Whether the record names a folder, as far as the listing itself tells: absent where
/// the file system leaves the kind out of its listing (then `attributes` tells).
std::optional<bool> listsFolder(const Record& record);

/// The attributes of one listed entry, with the defaults of an attribute that is absent.
/// Devices are numbered as stat's st_dev numbers them.
struct Entry {
  int error = 0;  ///< errno of the entry's own attribute read; the rest is unset when non-zero
  std::string_view name;
  std::uint64_t device = 0;
  std::uint32_t objectType = 0;
  std::uint64_t fileID = 0;
  std::uint32_t linkCount = 1;
  std::uint32_t mountStatus = 0;
  std::int64_t allocatedSize = 0;
  bool hasModified = false;  ///< false when the file system gave no modification time
  timespec modified{};       ///< the entry's own modification time (a link's, not its target's)
  bool hasSizeAndChange = false;  ///< false when the file system gave no size or no change time
  std::int64_t size = 0;          ///< logical bytes (a link's own)
  timespec changed{};             ///< the entry's status change time
};

/// True for the records "." and "..", which readers leave out.
inline bool isDotOrDotDot(std::string_view name) {
  return name.size() <= 2 && !name.empty() && name[0] == '.' && (name.size() == 1 || name[1] == '.');
}

/// Opens a folder for bulk reading (read-only, O_DIRECTORY, close-on-exec), following
/// links. Returns the descriptor, or the errno of the open.
Result<FileDescriptor> openFolder(const char* path);
/// openFolder for the entry `name` of the open folder `folder`.
Result<FileDescriptor> openFolder(int folder, const char* name);
/// openFolder for a path whose last component must be a folder itself: a link there,
/// even to a folder, fails (ELOOP or ENOTDIR), as does any other kind of entry.
Result<FileDescriptor> openFolderItself(const char* path);
/// openFolderItself for the entry `name` of the open folder `folder`.
Result<FileDescriptor> openFolderItself(int folder, const char* name);

/// One bulk read of the open folder `fd` into `buffer`: the number of bytes of records
/// written, 0 when the folder has no more entries, or the errno. On a folder that a
/// test marked as only in the cloud it fails with EDEADLK while the calling thread
/// declines downloads (see Dataless.h).
Result<std::size_t> readRecords(int fd, char* buffer, std::size_t size);

/// The entry of `record` with its attributes read by statx relative to the folder `fd`.
/// A failed statx gives an entry with only `error` and `name` set.
Entry attributes(int fd, const Record& record);

}  // namespace Platform::BulkDirectory
