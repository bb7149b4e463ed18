// Putting back in order what a helper that ended between two renames left behind.
#include <sys/stat.h>

#include <set>
#include <string>
#include <tuple>

#include "PrivilegedTrashPin.h"
#include "platform/NoFollowFolder.h"
#include "platform/PathText.h"
#include "trash/PrivilegedTrashMove.h"

namespace TrashKit::PrivilegedTrash {

namespace {

// The entry whose item is `inode` in `trashFolder`: the ledger's name for what a pin holds.
std::optional<Ledger::Entry> entryOf(const std::vector<Ledger::Entry>& entries, const std::string& trashFolder,
                                     std::uint64_t inode) {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    if (it->inode == inode && Platform::PathText::deletingLastPathComponent(it->trashed) == trashFolder) return *it;
  return std::nullopt;
}

void recoverAll(const Platform::NoFollowFolder& trash, const std::string& trashFolder, Ledger& ledger) {
  const auto names = trash.childNames();
  if (!names) return;
  std::optional<std::vector<Ledger::Entry>> entries;
  bool changed = false;
  for (const std::string& name : *names) {
    struct stat st;
    if (!isPinName(name) || trash.childStatus(name, &st) != 0 || !isOwnPinFolder(st)) continue;
    auto opened = trash.openChild(name);
    const Platform::NoFollowFolder* pin = opened ? &*opened : nullptr;
    struct stat pinStatus;
    if (!pin || pin->status(&pinStatus) != 0 || pinStatus.st_ino != st.st_ino || !isOwnPinFolder(pinStatus)) continue;
    struct stat held;
    if (pin->childStatus(pinnedName, &held) == 0) {
      if (!entries) entries = ledger.entries();
      const auto entry = entries ? entryOf(*entries, trashFolder, held.st_ino) : std::nullopt;
      // Without an entry it was a stand-in on its way back: the Trash is its owner's place.
      const std::string back = entry ? Platform::PathText::lastPathComponent(entry->trashed) : pinnedName;
      int error = 0;
      returnToTrash(*pin, trash, trashFolder, back, entry, ledger, &error);
    }
    trash.removeChildFolder(name);
    changed = true;
  }
  if (changed) trash.sync();
}

}  // namespace

void recoverPins(const Platform::NoFollowFolder& trash, const std::string& trashFolder, Ledger& ledger) {
  // Guarded by the move lock, which every caller holds.
  static std::set<std::tuple<std::string, dev_t, ino_t>> lookedThrough;
  struct stat st;
  if (trash.status(&st) != 0 || !lookedThrough.emplace(trashFolder, st.st_dev, st.st_ino).second) return;
  recoverAll(trash, trashFolder, ledger);
}

void recoverStranded(Ledger& ledger) {
  Platform::MutexLock hold(moveLock);
  ledger.removeLeftovers();
  const auto entries = ledger.entries();
  if (!entries) return;
  std::set<std::string> trashes;
  for (const Ledger::Entry& entry : *entries)
    trashes.insert(Platform::PathText::deletingLastPathComponent(entry.trashed));
  for (const std::string& trashFolder : trashes) {
    auto opened = Platform::NoFollowFolder::open(trashFolder);
    if (opened) recoverAll(*opened, trashFolder, ledger);
  }
}

}  // namespace TrashKit::PrivilegedTrash
