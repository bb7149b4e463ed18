#pragma once
// The helper's record of every item it moved into a user's Trash, kept on disk: the
// file "<folder>/moves.plist" (a binary property list, an array of dictionaries, oldest
// first) is written whole, atomically, at each change. Each operation starts from the
// file; the entries last read or written are kept and trusted only while the file's
// name still leads to that very file, unchanged, so that a batch of moves reads it once.
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Date.h"
#include "platform/FileDescriptor.h"
#include "platform/Mutex.h"

namespace TrashKit::PrivilegedTrash {

/// The process-wide move lock, handed out by `moving()`. Named here so that the ledger's
/// lock can declare the one order in which the two nest. It guards the file system, which
/// no annotation can name: each move's checks, free name and rename stand against every
/// other move's. Of this process's data it guards what `recoverPins` (which requires it) keeps.
extern Platform::Mutex moveLock;

class Ledger {
 public:
  /// One moved item.
  struct Entry {
    std::string trashed;   // the item's path in the Trash, as the move chose it
    std::string original;  // the path it was moved from, as the caller gave it
    std::uint64_t inode = 0;
    std::uint32_t user = 0;  // whose Trash received it
    Platform::Date date;     // wall clock, when the entry was made
    bool operator==(const Entry&) const = default;
  };

  /// Reads and creates nothing. `folder` is used only while it is a folder owned by
  /// `owner` that neither group nor others may write; it is created (0700) when missing.
  /// `now` is the wall clock used for pruning and for naming set-aside files.
  Ledger(std::string folder, std::uint32_t owner, Platform::WallClock now = Platform::wallNow);

  /// Records `entry`, replacing any entry for the same trashed path, pruning entries
  /// older than ten minutes whose item is gone or changed, and keeping at most 5,000.
  /// Room is made by dropping the oldest entries of the entry's own user first; another
  /// user's go only when theirs alone leave too little room.
  /// False when the ledger could not be read or written: the caller must not move then.
  bool add(const Entry& entry);

  /// Records `entries` with one write, as if each were added in turn (a later entry for
  /// the same trashed path replaces an earlier one). False, with nothing recorded, when
  /// the ledger could not be read or written.
  bool add(const std::vector<Entry>& entries);

  /// Drops every entry for `trashed`. The file is rewritten even when nothing matched;
  /// failures are ignored.
  void remove(const std::string& trashed);

  /// Drops every entry for any of `trashed`, with one write; failures are ignored.
  void remove(const std::vector<std::string>& trashed);

  /// The first entry whose trashed path equals `trashed` exactly; absent when there is
  /// none or the ledger cannot be read.
  std::optional<Entry> entry(const std::string& trashed);

  /// Every entry in file order; absent when the ledger cannot be read.
  std::optional<std::vector<Entry>> entries();

  /// Removes the temporary files of writes that an ended process left in the folder.
  void removeLeftovers();

  const std::string& folder() const { return folder_; }
  std::uint32_t owner() const { return owner_; }
  /// "<folder>/moves.plist".
  std::string file() const { return folder_ + "/moves.plist"; }

  /// Most entries the file holds, and the age in seconds after which an entry is kept
  /// only while its item is still where the entry says.
  static constexpr std::size_t capacity = 5000;
  static constexpr double freshFor = 600.0;
  /// The largest file 5,000 entries can make: two paths of 4,096 bytes each, stored as
  /// UTF-16 at worst, and the rest of the entry.
  static constexpr std::size_t largestFile = capacity * (2 * 2 * 4096 + 512);

 private:
  // The entries as last read or written, and the file they came from. The descriptor
  // keeps the file's inode number from being reused while the entries are trusted.
  struct Known {
    std::vector<Entry> entries;
    Platform::FileDescriptor file;  // not valid when there was no file
    struct stat status;  // zeroed where a Known is value-initialised
  };

  bool ready() const KELVRA_REQUIRES(lock_);
  /// The current entries (valid until the next operation), or null when the ledger
  /// cannot be used.
  const std::vector<Entry>* read() KELVRA_REQUIRES(lock_);
  bool write(std::vector<Entry> entries) KELVRA_REQUIRES(lock_);
  bool setAside() KELVRA_REQUIRES(lock_);

  const std::string folder_;
  const std::uint32_t owner_;
  // Held for the whole of each public operation; taken inside the move lock, never around it.
  Platform::Mutex lock_ KELVRA_ACQUIRED_AFTER(moveLock);
  const Platform::WallClock now_;
  std::optional<Known> known_ KELVRA_GUARDED_BY(lock_);
};

/// The ledger's property-list form, shared with tests that read a written ledger.
namespace LedgerFormat {
/// The entries of a decoded ledger file; absent when the top level is not an array or an
/// entry lacks one of the five keys or holds a value of another type.
std::optional<std::vector<Ledger::Entry>> decode(std::string_view bytes);
/// The binary property list of `entries`; absent when a path cannot be stored as text
/// (it holds a NUL byte or is not valid UTF-8).
std::optional<std::string> encode(const std::vector<Ledger::Entry>& entries);
}  // namespace LedgerFormat

}  // namespace TrashKit::PrivilegedTrash
