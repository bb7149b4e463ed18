// Putting trashed items back, and the undo stack that remembers whole batches.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "platform/PathText.h"
#include "platform/UnicodeText.h"
#include "trash/TrashService.h"

namespace TrashKit {

bool TrashService::isPermission(int error) { return error == EACCES || error == EPERM; }

// Chooses the sentence shown when a put-back failed with `error`. A ready helper gets a second try
// at items the system owner holds, so this call can still move the item, and nullopt then means it
// is back after all. Otherwise the answer depends on the error: permission errors get advice,
// others their system text.
std::optional<std::string> TrashService::putBackFailure(const TrashReceipt& receipt, int error) {
  struct stat trashed;
  const bool inTrash = ::lstat(receipt.trashedPath.c_str(), &trashed) == 0;
  // The owner is read from the item itself, as lstat does not follow links. An item that has left
  // the trash never counts as system-owned, so the helper is not asked about it.
  const bool systemOwned = inTrash && trashed.st_uid == systemOwner_;
  const std::shared_ptr<PrivilegedMover> mover = privilegedMover();
  if (mover && mover->isAvailable() && systemOwned) {
    std::optional<std::string> sentence = mover->putBack(receipt.trashedPath, receipt.originalPath);
    // A helper that moved the item but said otherwise is caught by the inode at the old place.
    if (sentence && receipt.inode && !inode(receipt.trashedPath) && inode(receipt.originalPath) == receipt.inode)
      return std::nullopt;
    return sentence;
  }
  if (isPermission(error)) {
    // Only a system-owned item can gain from the helper, so the advice is to allow it where that
    // is possible and to use Finder where it is not.
    if (systemOwned) return helperCanBeAllowedCallback_() ? allowHelperFailure : askFinderFailure;
    return mayNotPutBackFailure;
  }
  return Platform::FileManager::localizedDescription(error);
}

// Puts each receipt's item back on its own, so one failure does not stop the rest. Every receipt
// ends up in either `restored` or `failures`, in the order worked through rather than the order
// given.
RestoreOutcome TrashService::restore(const std::vector<TrashReceipt>& receipts) {
  // Fewest characters first, so that a folder comes back before what was inside it.
  std::vector<std::pair<std::size_t, std::size_t>> order;
  order.reserve(receipts.size());
  for (std::size_t i = 0; i < receipts.size(); ++i)
    order.emplace_back(Platform::characterCount(receipts[i].originalPath), i);
  // Pairs of length and index are sorted, which leaves the receipts untouched. "/a/b" with 4
  // characters goes before "/a/b/c" with 6, and equal lengths keep the caller's order.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  RestoreOutcome outcome;
  for (const auto& [length, index] : order) {
    const TrashReceipt& receipt = receipts[index];
    const auto failure = [&]() -> std::optional<std::string> {
      struct stat trashed, original;
      const bool inTrash = ::lstat(receipt.trashedPath.c_str(), &trashed) == 0;
      // lstat sees a dangling link as an item too, so such a link at the old place also counts as
      // occupying it.
      const bool occupied = ::lstat(receipt.originalPath.c_str(), &original) == 0;
      if (!inTrash) {
        // The same inode at the old place shows that the item itself was moved back. Without a
        // recorded inode this cannot be told, and the item is reported as emptied.
        if (receipt.inode && occupied && original.st_ino == *receipt.inode) return alreadyBackFailure;
        return emptiedFailure;
      }
      // Another item may have taken the same name in the trash since, and moving that one back
      // would restore the wrong thing.
      if (receipt.inode && trashed.st_ino != *receipt.inode) return replacedInTrashFailure;
      if (occupied) return occupiedFailure;
      // The folder may have come back a moment ago in this same loop, which is why this is asked
      // per item and not once beforehand.
      if (!fileManager_.fileExists(Platform::PathText::deletingLastPathComponent(receipt.originalPath)))
        return folderGoneFailure;
      const int error = fileManager_.moveItem(receipt.trashedPath, receipt.originalPath);
      if (error == 0) return std::nullopt;
      return putBackFailure(receipt, error);
    }();
    if (failure)
      outcome.failures.push_back({receipt.originalPath, *failure});
    else
      outcome.restored.push_back(receipt);
  }
  // With nothing back in place, neither the Dock nor the history has anything to learn.
  if (outcome.restored.empty()) return outcome;

  if (dock_) {
    std::vector<std::string> apps;
    std::map<std::string, std::string> records;
    apps.reserve(outcome.restored.size());
    for (const TrashReceipt& receipt : outcome.restored) {
      apps.push_back(receipt.originalPath);
      // Every restored path goes into `apps`, but only receipts that carry a Dock record add one
      // here. For a repeated path emplace keeps the first record.
      if (receipt.dock) records.emplace(receipt.originalPath, *receipt.dock);
    }
    dock_->restoreApps(apps, records);
  }
  if (history_) history_->markRestored(outcome.restored, now_());
  return outcome;
}

// Takes the batch off the stack under the lock and restores it after the lock is released, so slow
// file moves do not block callers such as canUndo(). Two callers with the same id cannot both get
// the batch.
RestoreOutcome TrashService::undo(const Platform::Uuid& batch) {
  std::optional<UndoEntry> taken;
  {
    Platform::MutexLock held(lock_);
    const auto found = std::find_if(undoStack_.begin(), undoStack_.end(),
                                    [&](const UndoEntry& entry) { return entry.id == batch; });
    if (found != undoStack_.end()) {
      taken = std::move(*found);
      undoStack_.erase(found);
    }
  }
  // The failure belongs to no particular item, so its path is left empty.
  if (!taken) return {{}, {{"", notWaitingFailure}}};
  return restore(taken->receipts);
}

RestoreOutcome TrashService::undoLast() {
  std::optional<UndoEntry> taken;
  {
    Platform::MutexLock held(lock_);
    // Unlike undo() with an unknown id, an empty stack is no failure here: the outcome has neither
    // restored items nor failures.
    if (undoStack_.empty()) return {};
    taken = std::move(undoStack_.back());
    undoStack_.pop_back();
  }
  return restore(taken->receipts);
}

bool TrashService::canUndo() const {
  Platform::MutexLock held(lock_);
  return !undoStack_.empty();
}

std::int64_t TrashService::lastOperationCount() const {
  Platform::MutexLock held(lock_);
  return undoStack_.empty() ? 0 : static_cast<std::int64_t>(undoStack_.back().receipts.size());
}

// Adds up the batch that undoLast() would take next, so receipts of 10 and 5 bytes give 15, and an
// empty stack gives 0.
std::int64_t TrashService::lastOperationBytes() const {
  Platform::MutexLock held(lock_);
  std::int64_t bytes = 0;
  if (!undoStack_.empty())
    for (const TrashReceipt& receipt : undoStack_.back().receipts) bytes += receipt.bytes;
  return bytes;
}

// Ids come in stack order, so the last one is the batch that undoLast() would take.
std::vector<Platform::Uuid> TrashService::batches() const {
  Platform::MutexLock held(lock_);
  std::vector<Platform::Uuid> ids;
  ids.reserve(undoStack_.size());
  for (const UndoEntry& entry : undoStack_) ids.push_back(entry.id);
  return ids;
}

void TrashService::clearUndoHistory() {
  Platform::MutexLock held(lock_);
  undoStack_.clear();
}

}  // namespace TrashKit
