/*
 * Moves the allowed items of a deletion plan to the Trash and keeps what is needed to record and
 * undo the batch. Each item is judged again just before it moves; those that only the privileged
 * mover can take are collected and handed to it together after the rest. Successes become
 * receipts, which gain a history record id and a Dock record before a copy goes on the undo stack.
 * The mover and the helper flag are shared by all services behind one lock, while the undo stack
 * has the service's own lock.
 */
#include "trash/TrashService.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "platform/PathText.h"
#include "trash/DeletionGuard.h"
#include "trash/DeletionRefusal.h"
#include "trash/PrivilegedTrashMove.h"

namespace TrashKit {

namespace {

// The statics that the application sets once and every service reads.
struct Shared {
  Platform::Mutex lock;
  std::shared_ptr<PrivilegedMover> mover KELVRA_GUARDED_BY(lock);
  bool helperCanBeAllowed KELVRA_GUARDED_BY(lock) = false;
};

Shared& shared() {
  static Shared statics;
  return statics;
}

// Uses lstat, so a symbolic link is identified by itself and not by its target. Device and inode
// stay the same through a rename on one volume, which lets whereHelperPut recognise an item under
// a new name.
std::optional<TrashService::Identity> identityOf(const std::string& path) {
  struct stat facts;
  if (::lstat(path.c_str(), &facts) != 0) return std::nullopt;
  return TrashService::Identity{static_cast<std::uint64_t>(facts.st_dev), static_cast<std::uint64_t>(facts.st_ino)};
}

TrashFailure refused(const DeletionCandidate& candidate, DeletionRefusal reason) {
  return {candidate.path, std::string(explanation(reason))};
}

// The view borrows the string inside `text`, which must outlive it.
std::optional<std::string_view> viewOf(const std::optional<std::string>& text) {
  if (text) return std::string_view(*text);
  return std::nullopt;
}

}  // namespace

// The removal record of one batch as it grows: every write replaces the same file, so
// the file always holds a prefix of the batch's receipts.
class TrashService::Journal {
 public:
  // Source, subject and clock are held by reference, so a Journal must not outlive them. The id
  // and date are fixed once, so each write describes the same record.
  Journal(std::shared_ptr<RemovalHistory> history, const std::optional<std::string>& source,
          const std::optional<std::string>& subject, const Platform::WallClock& now)
      : history_(std::move(history)), source_(source), subject_(subject), now_(now), date_(now()) {}

  // After each receipt: writes unless the last try was less than `journalInterval` ago.
  void tick(const std::vector<TrashReceipt>& receipts) {
    if (!lastTry_ || now_() - *lastTry_ >= journalInterval) write(receipts);
  }

  void write(const std::vector<TrashReceipt>& receipts) {
    // Set before the save, so a failed try also waits out the interval before tick tries again.
    lastTry_ = now_();
    RemovalRecord record;
    record.id = id_;
    record.date = date_;
    record.source = source_;
    record.subject = subject_;
    record.items.reserve(receipts.size());
    for (const TrashReceipt& receipt : receipts)
      record.items.push_back({receipt.originalPath, receipt.trashedPath, receipt.bytes, receipt.isDirectory,
                              receipt.inode, std::nullopt, std::nullopt});
    // After a failed save the count stays at the last prefix that was saved.
    if (history_->save(record)) written_ = receipts.size();
  }

  std::size_t written() const { return written_; }
  const Platform::Uuid& id() const { return id_; }
  Platform::Date date() const { return date_; }

 private:
  const std::shared_ptr<RemovalHistory> history_;
  const std::optional<std::string>& source_;
  const std::optional<std::string>& subject_;
  const Platform::WallClock& now_;
  const Platform::Uuid id_ = Platform::Uuid::random();
  const Platform::Date date_;
  std::size_t written_ = 0;
  std::optional<Platform::Date> lastTry_;
};

// A negative depth becomes 0; the later cast to size_t would otherwise turn -1 into an enormous
// limit.
TrashService::TrashService(Platform::FileManager& fileManager, std::int64_t undoDepth,
                           std::shared_ptr<DockTiles> dock, std::shared_ptr<RemovalHistory> history)
    : fileManager_(fileManager),
      undoDepth_(std::max<std::int64_t>(undoDepth, 0)),
      dock_(std::move(dock)),
      history_(std::move(history)),
      helperCanBeAllowedCallback_([] { return TrashService::helperCanBeAllowed(); }) {}

// Returns a shared pointer copied under the lock, so a batch in progress keeps its mover when
// another is set.
std::shared_ptr<PrivilegedMover> TrashService::privilegedMover() {
  Platform::MutexLock held(shared().lock);
  return shared().mover;
}

void TrashService::setPrivilegedMover(std::shared_ptr<PrivilegedMover> mover) {
  Platform::MutexLock held(shared().lock);
  shared().mover = std::move(mover);
}

bool TrashService::helperCanBeAllowed() {
  Platform::MutexLock held(shared().lock);
  return shared().helperCanBeAllowed;
}

void TrashService::setHelperCanBeAllowed(bool allowed) {
  Platform::MutexLock held(shared().lock);
  shared().helperCanBeAllowed = allowed;
}

std::optional<std::uint64_t> TrashService::inode(const std::string& path) {
  if (const auto identity = identityOf(path)) return identity->inode;
  return std::nullopt;
}

std::optional<std::string> TrashService::whereHelperPut(const std::string& path, const std::optional<Identity>& was,
                                                        const std::string& home) {
  // There is nothing to look for when the item had no identity or still lies at its old path.
  if (!was || identityOf(path) == was) return std::nullopt;
  const std::string folder = DeletionGuard::normalize(home) + "/.Trash/";
  const std::string name = Platform::PathText::lastPathComponent(path);
  // The helper tries the same names in the same order.
  for (int n = 1; n <= PrivilegedTrash::namesTried; ++n) {
    std::string candidate = folder + PrivilegedTrash::numbered(name, n);
    if (identityOf(candidate) == was) return candidate;
  }
  return std::nullopt;
}

TrashOutcome TrashService::trash(const DeletionPlan& plan, const std::optional<std::string>& source,
                                 const std::optional<std::string>& subject, const std::string& home,
                                 const std::optional<std::string>& bundlePath, const Progress& progress) {
  std::shared_ptr<PrivilegedMover> mover = privilegedMover();
  if (mover && !mover->isAvailable()) mover = nullptr;
  std::optional<Journal> journal;
  if (history_) journal.emplace(history_, source, subject, now_);

  const DeletionGuard::Judging own{.home = home, .bundlePath = viewOf(bundlePath), .extensionDatabase = extensionDatabase};
  DeletionGuard::Judging forHelper = own;
  forHelper.assumingPermission = true;

  TrashOutcome outcome;
  std::vector<TrashReceipt>& receipts = outcome.receipts;
  const auto addReceipt = [&](const DeletionCandidate& candidate, std::string trashed) {
    const std::optional<std::uint64_t> trashedInode = inode(trashed);
    receipts.push_back(
        {candidate.path, std::move(trashed), candidate.bytes, candidate.isDirectory, trashedInode, std::nullopt, std::nullopt});
    if (journal) journal->tick(receipts);
  };

  const auto total = static_cast<std::int64_t>(plan.allowed.size());
  std::vector<DeletionCandidate> helperItems;
  for (std::int64_t i = 0; i < total; ++i) {
    if (progress) progress(i, total);
    const DeletionCandidate& candidate = plan.allowed[static_cast<std::size_t>(i)];
    // The disk may have changed since the plan was made, so its verdict is not reused.
    const auto refusal = DeletionGuard::orderedRefusal(candidate.path, candidate.isDirectory, own);
    // Permission is judged before some other checks, so notPermitted may hide a further refusal;
    // forHelper judges again without the permission step to bring it out.
    if (refusal == DeletionRefusal::notPermitted) {
      // Only root may move it: the helper takes it when it would and nothing else refuses it.
      if (mover && mover->takes(candidate, home, bundlePath) &&
          !DeletionGuard::orderedRefusal(candidate.path, candidate.isDirectory, forHelper))
        helperItems.push_back(candidate);
      else
        outcome.failures.push_back(refused(candidate, DeletionRefusal::notPermitted));
      continue;
    }
    if (refusal) {
      outcome.failures.push_back(refused(candidate, *refusal));
      continue;
    }
    auto moved = fileManager_.trashItem(candidate.path, home);
    if (!moved)
      outcome.failures.push_back({candidate.path, Platform::FileManager::localizedDescription(moved.error())});
    else
      addReceipt(candidate, std::move(moved).value());
  }

  if (!helperItems.empty()) {
    std::vector<std::optional<Identity>> identities;
    identities.reserve(helperItems.size());
    // Taken before the move, since afterwards the old paths can no longer tell which items they
    // held.
    for (const DeletionCandidate& candidate : helperItems) identities.push_back(identityOf(candidate.path));
    std::vector<PrivilegedMover::Result> results = mover->moveToTrash(helperItems);
    // A mover that answers fewer results than items leaves the rest unexplained: refused.
    results.resize(helperItems.size(), PrivilegedTrash::Failure{std::string(explanation(DeletionRefusal::notPermitted))});
    for (std::size_t k = 0; k < helperItems.size(); ++k) {
      const DeletionCandidate& candidate = helperItems[k];
      if (std::string* trashed = std::get_if<std::string>(&results[k])) {
        addReceipt(candidate, std::move(*trashed));
        continue;
      }
      // The helper may have moved it although its answer says otherwise (or came too late).
      const std::optional<Identity>& was = identities[k];
      std::string message = std::get<PrivilegedTrash::Failure>(results[k]).message;
      if (auto place = whereHelperPut(candidate.path, was, home)) {
        addReceipt(candidate, std::move(*place));
        continue;
      }
      // The item has left its path but lies under none of the names tried, so helperLostFailure
      // replaces the mover's own message.
      if (was && identityOf(candidate.path) != was) message = helperLostFailure;
      outcome.failures.push_back({candidate.path, std::move(message)});
    }
  }
  // With three items the calls are (0,3), (1,3), (2,3) and now (3,3); helper items move between
  // the last two.
  if (progress) progress(total, total);
  // No receipts means nothing to undo: no batch id is set and the undo stack stays as it was.
  if (receipts.empty()) return outcome;

  if (journal) {
    // tick may have skipped the latest receipts. With 5 receipts and 3 saved, this writes all 5;
    // if that fails, the first 3 get the record id and unrecorded is 2.
    if (journal->written() < receipts.size()) journal->write(receipts);
    if (journal->written() > 0) history_->finishedRecording(journal->date());
    for (std::size_t k = 0; k < journal->written(); ++k) receipts[k].record = journal->id();
    outcome.unrecorded = static_cast<std::int64_t>(receipts.size() - journal->written());
  }

  // Runs after the record ids are set, so attachDock gets receipts that already name their record
  // where one was written.
  if (dock_) {
    std::vector<DockTiles::Move> moves;
    moves.reserve(receipts.size());
    for (const TrashReceipt& receipt : receipts) moves.push_back({receipt.originalPath, receipt.trashedPath});
    if (dock_->removeMoved(moves) > 0) {
      bool anyTaken = false;
      for (TrashReceipt& receipt : receipts) {
        receipt.dock = dock_->takenRecord(receipt.originalPath);
        anyTaken = anyTaken || receipt.dock.has_value();
      }
      if (anyTaken && history_) history_->attachDock(receipts);
    }
  }

  outcome.batch = Platform::Uuid::random();
  Platform::MutexLock held(lock_);
  // Pushed last, so the stored copies carry both record and dock.
  undoStack_.push_back({*outcome.batch, receipts});
  const auto kept = static_cast<std::size_t>(undoDepth_);
  // Drops the oldest batches first: depth 3 with 4 entries erases one. At depth 0 the batch just
  // pushed goes too, though the outcome still carries its id.
  if (undoStack_.size() > kept)
    undoStack_.erase(undoStack_.begin(), undoStack_.begin() + static_cast<std::ptrdiff_t>(undoStack_.size() - kept));
  return outcome;
}

}  // namespace TrashKit
