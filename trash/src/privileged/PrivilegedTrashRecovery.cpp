// Putting back in order what a helper that ended between two renames left behind.
#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <string>
#include <tuple>

#include "privileged/PrivilegedTrashPin.h"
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

// The name in `trash` of the folder that `record` made: its own name, or, when she renamed
// it in her Trash, whatever name leads to that very folder.
std::optional<std::string> findPin(const Platform::NoFollowFolder& trash, const PinRecord& record) {
  const auto isIt = [&](const std::string& name) {
    struct stat st;
    return trash.childStatus(name, &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == record.device &&
           static_cast<std::uint64_t>(st.st_ino) == record.inode && isOwnPinFolder(st);
  };
  if (isIt(record.name)) return record.name;
  const auto names = trash.childNames();
  if (names)
    for (const std::string& name : *names)
      if (isIt(name)) return name;
  return std::nullopt;
}

// Returns what the recorded pin holds to the Trash, then removes the pin and its record.
// Both stay when the item could not be returned, for a later start.
void recoverPin(const Platform::NoFollowFolder& trash, const std::string& trashFolder, const std::string& key,
                const PinRecord& record, const PinRecords& records, Ledger& ledger) {
  const auto name = findPin(trash, record);
  if (!name) {
    records.remove(key);  // the pin is gone: nothing is held for it
    return;
  }
  auto opened = trash.openChild(*name);
  struct stat pinStatus;
  if (!opened || opened->status(&pinStatus) != 0 || static_cast<std::uint64_t>(pinStatus.st_dev) != record.device ||
      static_cast<std::uint64_t>(pinStatus.st_ino) != record.inode)
    return;  // renamed again meanwhile: the next start finds it
  const Platform::NoFollowFolder& pin = *opened;
  struct stat held;
  if (pin.childStatus(pinnedName, &held) == 0) {
    const auto entries = ledger.entries();
    const auto entry = entries ? entryOf(*entries, trashFolder, held.st_ino) : std::nullopt;
    // Without an entry it was a stand-in on its way back: the Trash is its owner's place.
    const std::string back = entry ? Platform::PathText::lastPathComponent(entry->trashed) : pinnedName;
    const ReturnRequest request{
        .pin = pin, .trash = trash, .trashFolder = trashFolder, .name = back, .entry = entry ? &*entry : nullptr};
    if (!returnToTrash(request, ledger)) return;
  }
  // What left the pin is durable before the record that vouched for it goes; without
  // that, both stay for the next start. An empty pin that cannot be removed is only a
  // folder bearing the name, left alone.
  if (trash.sync() != 0) return;
  records.remove(key);
  if (findPin(trash, record) == name) static_cast<void>(trash.removeChildFolder(*name));
}

// Recovers the pins recorded for `trashFolder`, or, when it is empty, for every Trash.
void recoverRecorded(const Platform::NoFollowFolder* trash, const std::string& trashFolder, Ledger& ledger) {
  const auto records = PinRecords::open(ledger);
  if (!records) return;
  for (const auto& [key, record] : records->all()) {
    if (!record) {
      // A record cut short by an ended process: its pin never held anything.
      records->remove(key);
      continue;
    }
    if (trash) {
      if (record->trash == trashFolder) recoverPin(*trash, trashFolder, key, *record, *records, ledger);
      continue;
    }
    auto opened = Platform::NoFollowFolder::open(record->trash);
    if (opened)
      recoverPin(*opened, record->trash, key, *record, *records, ledger);
    else if (opened.error() == ENOENT || opened.error() == ENOTDIR)
      records->remove(key);  // no such Trash any more; any other failure may pass, so the record waits
  }
}

}  // namespace

void recoverPins(const Platform::NoFollowFolder& trash, const std::string& trashFolder, Ledger& ledger) {
  // Guarded by the move lock, which every caller holds.
  static std::set<std::tuple<std::string, dev_t, ino_t>> lookedThrough;
  struct stat st;
  if (trash.status(&st) != 0 || !lookedThrough.emplace(trashFolder, st.st_dev, st.st_ino).second) return;
  recoverRecorded(&trash, trashFolder, ledger);
}

void recoverStranded(Ledger& ledger) {
  Platform::MutexLock hold(moveLock);
  ledger.removeLeftovers();
  recoverRecorded(nullptr, "", ledger);
}

}  // namespace TrashKit::PrivilegedTrash
