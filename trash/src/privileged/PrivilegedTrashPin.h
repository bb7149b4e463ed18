#pragma once
// A folder inside the Trash that only root may change. A move and a put-back hold the
// item there while they check it, so nothing the caller does in her Trash can swap it.
// Each pin folder is recorded in the ledger's folder (root's alone) before it holds
// anything, and the record goes only once the pin is empty, removed, and both are
// durable: recovery takes back what a pin holds only when the helper recorded that very
// folder (by its file system handle, which a later folder with the same inode number does
// not share), never from a folder of hers merely named like one, and a stop between the
// two removals leaves a record of nothing, which the next start drops.
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/NoFollowFolder.h"
#include "platform/Result.h"
#include "trash/PrivilegedTrashLedger.h"

namespace TrashKit::PrivilegedTrash {

/// What identifies a pin folder the helper made.
struct PinRecord {
  std::string trash;  // the Trash folder's path
  std::string name;   // the pin folder's name there when it was made
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::string handle;  // NoFollowFolder::handle() of the folder
};

/// The pin records in the ledger's folder, one file each ("pin-<key>.plist").
class PinRecords {
 public:
  /// The ledger's folder, opened without links, while it is a folder of the ledger's
  /// owner that no one else may write; otherwise the errno (EPERM for such a folder).
  static Platform::Result<PinRecords> open(const Ledger& ledger);

  /// Writes the record under `key`, with the file and the folder synced: 0, or the
  /// errno (EEXIST when the key is taken).
  [[nodiscard]] int add(std::string_view key, const PinRecord& record) const;
  /// Removes the record under `key`.
  void remove(std::string_view key) const;
  /// Every record, by key; absent for a file that holds no whole record.
  std::vector<std::pair<std::string, std::optional<PinRecord>>> all() const;

 private:
  explicit PinRecords(Platform::NoFollowFolder folder) : folder_(std::move(folder)) {}
  Platform::NoFollowFolder folder_;
};

class Pin {
 public:
  /// Makes a fresh pin folder in `trash` (mode 0700, root's, on the Trash's device) at
  /// `trashFolder`, under a random name, and records it; the errno when either fails
  /// (EPERM when what the name leads to is not the empty folder just made, EEXIST when no
  /// free name was found). A folder it made and then refused is removed while empty.
  static Platform::Result<Pin> make(const Platform::NoFollowFolder& trash, const std::string& trashFolder,
                                    const struct stat& trashStatus, const Ledger& ledger);
  Pin(Pin&& other) noexcept;
  Pin& operator=(Pin&&) = delete;
  /// When the pin holds nothing: removes the folder (while its name, or a name she gave
  /// it, still leads to it), syncs the Trash, then removes the record. A pin that still
  /// holds an item stays, with its record, for recovery; so does the record of a pin that
  /// could not be removed.
  ~Pin();

  const Platform::NoFollowFolder& folder() const { return folder_; }
  /// True while an item is held in it.
  bool holdsItem() const;

 private:
  Pin(const Platform::NoFollowFolder& trash, std::string name, Platform::NoFollowFolder folder, const struct stat& st);
  /// True while `name` in the Trash leads to this folder.
  bool isAt(const std::string& name) const;
  const Platform::NoFollowFolder* trash_;
  std::string name_;
  Platform::NoFollowFolder folder_;
  struct stat status_;
  std::optional<PinRecords> records_;  // set once the record is written
  std::string key_;
};

/// The name of the held item inside a pin folder.
inline constexpr const char* pinnedName = "item";

/// True when `st` describes a folder that only this process's user may change.
bool isOwnPinFolder(const struct stat& st);

/// What `returnToTrash` moves where. The references must outlive the call.
struct ReturnRequest {
  /// The pin folder that holds the item.
  const Platform::NoFollowFolder& pin;
  /// The Trash, opened, and its path.
  const Platform::NoFollowFolder& trash;
  const std::string& trashFolder;
  /// The name wanted in the Trash.
  const std::string& name;
  /// The ledger entry kept pointing at the item, when there is one.
  const Ledger::Entry* entry = nullptr;
  /// Names promised to other items, never taken in place of `name`.
  const std::set<std::string>* reserved = nullptr;
};

/// Renames the item held in the pin into the Trash under its name, or the next free
/// numbered name that is not reserved for another item, and keeps the entry (when given)
/// pointing at it. The path in the Trash, or the errno (EEXIST when no name was free).
Platform::Result<std::string> returnToTrash(const ReturnRequest& request, Ledger& ledger);

/// Returns what ended processes left in the recorded pin folders of `trash` to the
/// Trash, under the ledger's name for it, and removes those pins and their records.
/// Called with the move lock held, before the lock's holder acts on the Trash; each
/// Trash is looked through once per process, since only an ended process leaves a pin.
void recoverPins(const Platform::NoFollowFolder& trash, const std::string& trashFolder, Ledger& ledger)
    KELVRA_REQUIRES(moveLock);

}  // namespace TrashKit::PrivilegedTrash
