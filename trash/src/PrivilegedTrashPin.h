#pragma once
// A folder inside the Trash that only root may change. A move and a put-back hold the
// item there while they check it, so nothing the caller does in her Trash can swap it.
#include <sys/stat.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/NoFollowFolder.h"
#include "trash/PrivilegedTrashLedger.h"

namespace TrashKit::PrivilegedTrash {

class Pin {
 public:
  /// Makes a fresh pin folder in `trash` (mode 0700, root's, on the Trash's device);
  /// absent with `error` set when it cannot be made or what was made is not ours.
  static std::optional<Pin> make(const Platform::NoFollowFolder& trash, const struct stat& trashStatus, int* error);
  Pin(Pin&& other) noexcept;
  Pin& operator=(Pin&&) = delete;
  /// Removes the folder when it is empty and its name still leads to it.
  ~Pin();

  const Platform::NoFollowFolder& folder() const { return folder_; }

 private:
  Pin(const Platform::NoFollowFolder& trash, std::string name, Platform::NoFollowFolder folder, const struct stat& st);
  const Platform::NoFollowFolder* trash_;
  std::string name_;
  Platform::NoFollowFolder folder_;
  struct stat status_;
};

/// The name of the held item inside a pin folder.
inline constexpr const char* pinnedName = "item";

/// True for a pin folder's name: ".kelvra-pin-..." (and ".kelvra-put-back-..." of
/// helpers that pinned only for put-back).
bool isPinName(std::string_view name);

/// True when `st` describes a folder that only this process's user may change.
bool isOwnPinFolder(const struct stat& st);

/// Renames the item held in `pin` into the Trash under `name`, or the next free numbered
/// name that is not `reserved` for another item, and keeps `entry` (when given) pointing
/// at it. The path in the Trash, or absent with `error` set (EEXIST when no name was free).
std::optional<std::string> returnToTrash(const Platform::NoFollowFolder& pin, const Platform::NoFollowFolder& trash,
                                         const std::string& trashFolder, const std::string& name,
                                         const std::optional<Ledger::Entry>& entry, Ledger& ledger, int* error,
                                         const std::set<std::string>* reserved = nullptr);

/// Returns what ended processes left in the pin folders of `trash` to the Trash, under
/// the ledger's name for it, and removes the empty pin folders. Called with the move
/// lock held, before the lock's holder acts on the Trash; each Trash is looked through
/// once per process, since only an ended process leaves a pin behind.
void recoverPins(const Platform::NoFollowFolder& trash, const std::string& trashFolder, Ledger& ledger);

}  // namespace TrashKit::PrivilegedTrash
