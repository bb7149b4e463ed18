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

std::optional<TrashService::Identity> identityOf(const std::string& path) {
  struct stat facts;
  if (::lstat(path.c_str(), &facts) != 0) return std::nullopt;
  return TrashService::Identity{static_cast<std::uint64_t>(facts.st_dev), static_cast<std::uint64_t>(facts.st_ino)};
}

TrashFailure refused(const DeletionCandidate& candidate, DeletionRefusal reason) {
  return {candidate.path, std::string(explanation(reason))};
}

std::optional<std::string_view> viewOf(const std::optional<std::string>& text) {
  if (text) return std::string_view(*text);
  return std::nullopt;
}

}  // namespace

// The removal record of one batch as it grows: every write replaces the same file, so
// the file always holds a prefix of the batch's receipts.
class TrashService::Journal {
 public:
  Journal(std::shared_ptr<RemovalHistory> history, const std::optional<std::string>& source,
          const std::optional<std::string>& subject, const Platform::WallClock& now)
      : history_(std::move(history)), source_(source), subject_(subject), now_(now), date_(now()) {}

  // After each receipt: writes unless the last try was less than `journalInterval` ago.
  void tick(const std::vector<TrashReceipt>& receipts) {
    if (!lastTry_ || now_() - *lastTry_ >= journalInterval) write(receipts);
  }

  void write(const std::vector<TrashReceipt>& receipts) {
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

TrashService::TrashService(Platform::FileManager& fileManager, std::int64_t undoDepth,
                           std::shared_ptr<DockTiles> dock, std::shared_ptr<RemovalHistory> history)
    : fileManager_(fileManager),
      undoDepth_(std::max<std::int64_t>(undoDepth, 0)),
      dock_(std::move(dock)),
      history_(std::move(history)),
      helperCanBeAllowedCallback_([] { return TrashService::helperCanBeAllowed(); }) {}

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

// One call of `trash`, phase by phase: the items the user may move are moved here and
// the rest gathered for the helper, the helper moves those in one batch, and then what
// moved is recorded, taken out of the Dock and put on the undo stack.
class TrashService::Batch {
 public:
  Batch(TrashService& service, const std::optional<std::string>& source, const std::optional<std::string>& subject,
        const std::string& home, const std::optional<std::string>& bundlePath)
      : service_(service), home_(home), bundlePath_(bundlePath), mover_(privilegedMover()) {
    if (mover_ && !mover_->isAvailable()) mover_ = nullptr;
    if (service.history_) journal_.emplace(service.history_, source, subject, service.now_);
  }

  // Moves the allowed items that the user may move, in plan order, and answers those
  // that only root may move and that the helper takes; every other item is a failure.
  std::vector<DeletionCandidate> moveOwn(const DeletionPlan& plan, const Progress& progress) {
    const DeletionGuard::Judging own{.home = home_, .bundlePath = viewOf(bundlePath_)};
    DeletionGuard::Judging forHelper = own;
    forHelper.assumingPermission = true;
    std::vector<DeletionCandidate> helperItems;
    const auto total = static_cast<std::int64_t>(plan.allowed.size());
    for (std::int64_t i = 0; i < total; ++i) {
      if (progress) progress(i, total);
      const DeletionCandidate& candidate = plan.allowed[static_cast<std::size_t>(i)];
      const auto refusal = DeletionGuard::orderedRefusal(candidate.path, candidate.isDirectory, own);
      if (refusal == DeletionRefusal::notPermitted) {
        // Only root may move it: the helper takes it when it would and nothing else refuses it.
        if (mover_ && mover_->takes(candidate, home_, bundlePath_) &&
            !DeletionGuard::orderedRefusal(candidate.path, candidate.isDirectory, forHelper))
          helperItems.push_back(candidate);
        else
          outcome_.failures.push_back(refused(candidate, DeletionRefusal::notPermitted));
        continue;
      }
      if (refusal) {
        outcome_.failures.push_back(refused(candidate, *refusal));
        continue;
      }
      auto moved = service_.fileManager_.trashItem(candidate.path, home_);
      if (!moved)
        outcome_.failures.push_back({candidate.path, Platform::FileManager::localizedDescription(moved.error())});
      else
        addReceipt(candidate, std::move(moved).value());
    }
    return helperItems;
  }

  // Hands `items` to the mover in one batch. An item it says it did not move, or did not
  // answer for, is looked for in the Trash by its identity before it counts as a failure.
  void moveByHelper(const std::vector<DeletionCandidate>& items) {
    std::vector<std::optional<Identity>> identities;
    identities.reserve(items.size());
    for (const DeletionCandidate& candidate : items) identities.push_back(identityOf(candidate.path));
    std::vector<PrivilegedMover::Result> results = mover_->moveToTrash(items);
    // A mover that answers fewer results than items leaves the rest unexplained: refused.
    results.resize(items.size(), PrivilegedTrash::Failure{std::string(explanation(DeletionRefusal::notPermitted))});
    for (std::size_t k = 0; k < items.size(); ++k) {
      const DeletionCandidate& candidate = items[k];
      if (std::string* trashed = std::get_if<std::string>(&results[k])) {
        addReceipt(candidate, std::move(*trashed));
        continue;
      }
      // The helper may have moved it although its answer says otherwise (or came too late).
      const std::optional<Identity>& was = identities[k];
      std::string message = std::get<PrivilegedTrash::Failure>(results[k]).message;
      if (auto place = whereHelperPut(candidate.path, was, home_)) {
        addReceipt(candidate, std::move(*place));
        continue;
      }
      if (was && identityOf(candidate.path) != was) message = helperLostFailure;
      outcome_.failures.push_back({candidate.path, std::move(message)});
    }
  }

  // Records what moved, takes it out of the Dock and puts it on the undo stack; the
  // outcome alone when nothing moved.
  TrashOutcome finish() {
    if (outcome_.receipts.empty()) return std::move(outcome_);
    record();
    takeOutOfDock();
    outcome_.batch = Platform::Uuid::random();
    Platform::MutexLock held(service_.lock_);
    auto& undoStack = service_.undoStack_;
    undoStack.push_back({*outcome_.batch, outcome_.receipts});
    const auto kept = static_cast<std::size_t>(service_.undoDepth_);
    if (undoStack.size() > kept)
      undoStack.erase(undoStack.begin(), undoStack.begin() + static_cast<std::ptrdiff_t>(undoStack.size() - kept));
    return std::move(outcome_);
  }

 private:
  void addReceipt(const DeletionCandidate& candidate, std::string trashed) {
    const std::optional<std::uint64_t> trashedInode = inode(trashed);
    outcome_.receipts.push_back({candidate.path, std::move(trashed), candidate.bytes, candidate.isDirectory,
                                 trashedInode, std::nullopt, std::nullopt});
    if (journal_) journal_->tick(outcome_.receipts);
  }

  // The journal's last write, and each receipt's record where it was written.
  void record() {
    if (!journal_) return;
    std::vector<TrashReceipt>& receipts = outcome_.receipts;
    if (journal_->written() < receipts.size()) journal_->write(receipts);
    if (journal_->written() > 0) service_.history_->finishedRecording(journal_->date());
    for (std::size_t k = 0; k < journal_->written(); ++k) receipts[k].record = journal_->id();
    outcome_.unrecorded = static_cast<std::int64_t>(receipts.size() - journal_->written());
  }

  void takeOutOfDock() {
    const std::shared_ptr<DockTiles>& dock = service_.dock_;
    if (!dock) return;
    std::vector<TrashReceipt>& receipts = outcome_.receipts;
    std::vector<DockTiles::Move> moves;
    moves.reserve(receipts.size());
    for (const TrashReceipt& receipt : receipts) moves.push_back({receipt.originalPath, receipt.trashedPath});
    if (dock->removeMoved(moves) == 0) return;
    bool anyTaken = false;
    for (TrashReceipt& receipt : receipts) {
      receipt.dock = dock->takenRecord(receipt.originalPath);
      anyTaken = anyTaken || receipt.dock.has_value();
    }
    if (anyTaken && service_.history_) service_.history_->attachDock(receipts);
  }

  TrashService& service_;
  const std::string& home_;
  const std::optional<std::string>& bundlePath_;
  std::shared_ptr<PrivilegedMover> mover_;
  std::optional<Journal> journal_;
  TrashOutcome outcome_;
};

TrashOutcome TrashService::trash(const DeletionPlan& plan, const std::optional<std::string>& source,
                                 const std::optional<std::string>& subject, const std::string& home,
                                 const std::optional<std::string>& bundlePath, const Progress& progress) {
  Batch batch(*this, source, subject, home, bundlePath);
  const std::vector<DeletionCandidate> helperItems = batch.moveOwn(plan, progress);
  if (!helperItems.empty()) batch.moveByHelper(helperItems);
  const auto total = static_cast<std::int64_t>(plan.allowed.size());
  if (progress) progress(total, total);
  return batch.finish();
}

}  // namespace TrashKit
