#pragma once
// The application's side of trashing: carries out the allowed items of a deletion plan,
// by itself where the user may move an item and in one batch through the privileged
// mover where only root may, journals each batch in the removal history, takes moved
// applications out of the Dock, and keeps an undo stack from which batches are put back.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diskscan/FileID.h"
#include "platform/Date.h"
#include "platform/FileManager.h"
#include "platform/Mutex.h"
#include "platform/Uuid.h"
#include "trash/DeletionPlan.h"
#include "trash/DockTiles.h"
#include "trash/PrivilegedMover.h"
#include "trash/RemovalHistory.h"
#include "trash/RestoreOutcome.h"
#include "trash/TrashOutcome.h"

namespace TrashKit {

/// One object per owner of an undo history. `trash` and `restore` run on the caller's
/// thread and never throw: every problem of an item is a sentence in the outcome. Any
/// thread may call; one lock guards the undo stack alone and is never held while items
/// move, the mover is asked, the Dock is edited or the history is written. The setters
/// of the system owner, the callback and the clock are for setting up, before the
/// service is shared between threads.
class TrashService {
 public:
  /// Where an item was seen: `st_dev` and `st_ino` of its lstat.
  using Identity = DiskScanKit::FileID;

  /// One batch that can still be undone.
  struct UndoEntry {
    Platform::Uuid id;
    std::vector<TrashReceipt> receipts;
  };

  /// Called with (done, total) before each item and once at the end.
  using Progress = std::function<void(std::int64_t done, std::int64_t total)>;

  static constexpr const char* helperLostFailure =
      "Kelvra's helper did not answer, and it is no longer where it was. Look for it in the Trash.";
  static constexpr const char* alreadyBackFailure = "Already back where it was.";
  static constexpr const char* emptiedFailure = "No longer in the Trash. It may have been emptied.";
  static constexpr const char* replacedInTrashFailure =
      "No longer in the Trash. Something else there has its name now, and was left where it is.";
  static constexpr const char* occupiedFailure =
      "Something else is already at this location. The item is still in the Trash.";
  static constexpr const char* folderGoneFailure =
      "The folder it came from no longer exists. The item is still in the Trash.";
  static constexpr const char* allowHelperFailure =
      "Only an administrator can put this back. Allow Kelvra's administrator helper in Settings, under "
      "Permissions, or drag it out of the Trash in Finder.";
  static constexpr const char* askFinderFailure =
      "Only an administrator can put this back. Drag it out of the Trash in Finder, which asks for an "
      "administrator's name and password.";
  static constexpr const char* mayNotPutBackFailure =
      "Kelvra may not put it back there. Drag it out of the Trash in Finder.";
  static constexpr const char* notWaitingFailure =
      "It is no longer waiting here to be put back. Look for it in Recently Removed.";
  /// The shortest time between two journal writes of one batch, in seconds.
  static constexpr double journalInterval = 0.5;

  /// `undoDepth` is the most batches kept for undoing (a negative depth counts as 0);
  /// `dock` and `history` may be null: the Dock is then never touched, nothing recorded.
  TrashService(Platform::FileManager& fileManager, std::int64_t undoDepth, std::shared_ptr<DockTiles> dock,
               std::shared_ptr<RemovalHistory> history);

  /// The process-wide mover for items that only root may move; null when none is set.
  static std::shared_ptr<PrivilegedMover> privilegedMover();
  static void setPrivilegedMover(std::shared_ptr<PrivilegedMover> mover);
  /// Whether the user could allow the helper; chooses which administrator sentence
  /// restoring shows. Initially false.
  static bool helperCanBeAllowed();
  static void setHelperCanBeAllowed(bool allowed);

  /// Owner of Trash items that only the helper may put back; initially 0.
  uid_t systemOwner() const { return systemOwner_; }
  void setSystemOwner(uid_t owner) { systemOwner_ = owner; }
  /// Asked by restoring with no lock held; initially reads `helperCanBeAllowed()`.
  void setHelperCanBeAllowed(std::function<bool()> callback) { helperCanBeAllowedCallback_ = std::move(callback); }
  /// The wall clock of the journal's dates and write spacing and of restored marks.
  void setClock(Platform::WallClock now) { now_ = std::move(now); }

  /// Moves the plan's allowed items to the Trash of the user whose home is `home`, in
  /// plan order; refused items are not looked at. `source` and `subject` are stored in
  /// the removal record unchanged; `bundlePath` is the application's own bundle. Reads
  /// the mover once at the start; a batch that moved anything is pushed on the undo stack.
  TrashOutcome trash(const DeletionPlan& plan, const std::optional<std::string>& source,
                     const std::optional<std::string>& subject, const std::string& home,
                     const std::optional<std::string>& bundlePath, const Progress& progress = {});

  /// Puts the receipts' items back, shortest original path first (a folder before its
  /// contents), checking each against what is now in the Trash and at its old place; an
  /// item of `systemOwner` that cannot be moved back here goes through the mover. Items
  /// that came back get their Dock tiles back and are marked restored in the history.
  RestoreOutcome restore(const std::vector<TrashReceipt>& receipts);
  /// Takes the batch `batch` off the undo stack and restores it; one failure with an
  /// empty path when it is not on the stack.
  RestoreOutcome undo(const Platform::Uuid& batch);
  /// Takes the newest batch off the undo stack and restores it; empty when there is none.
  RestoreOutcome undoLast();

  bool canUndo() const;
  /// The number of receipts of the newest batch (0 when none).
  std::int64_t lastOperationCount() const;
  /// The sum of the newest batch's byte figures (0 when none).
  std::int64_t lastOperationBytes() const;
  /// The ids of the batches on the undo stack, oldest first.
  std::vector<Platform::Uuid> batches() const;
  void clearUndoHistory();

  /// True when the errno of a failed move means a refusal for want of permission.
  static bool isPermission(int error);
  /// `st_ino` of lstat(path), absent when lstat fails.
  static std::optional<std::uint64_t> inode(const std::string& path);
  /// Where in "<home>/.Trash" the item last seen as `was` at `path` is now: tried under
  /// its own name and its numbered names (as the helper picks them), by device and
  /// inode. Absent without an identity, when the item is still at `path`, or not found.
  static std::optional<std::string> whereHelperPut(const std::string& path, const std::optional<Identity>& was,
                                                   const std::string& home);

 private:
  class Journal;
  class Batch;

  // After the own move back failed with `error`: absent when the mover put the item
  // back after all, else the sentence for the item.
  std::optional<std::string> putBackFailure(const TrashReceipt& receipt, int error);

  Platform::FileManager& fileManager_;
  mutable Platform::Mutex lock_;
  std::vector<UndoEntry> undoStack_ KELVRA_GUARDED_BY(lock_);
  const std::int64_t undoDepth_;
  const std::shared_ptr<DockTiles> dock_;
  const std::shared_ptr<RemovalHistory> history_;
  uid_t systemOwner_ = 0;
  std::function<bool()> helperCanBeAllowedCallback_;
  Platform::WallClock now_ = Platform::wallNow;
};

}  // namespace TrashKit
