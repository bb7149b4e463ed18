#pragma once
// The removal history: one JSON file per trash batch in the user's
// "Library/Application Support/Kelvra/Removals". Written by the trash service as it
// moves items, read by the application and by the search for earlier removals.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Date.h"
#include "platform/Mutex.h"
#include "trash/RemovalRecord.h"
#include "trash/TrashReceipt.h"

namespace TrashKit {

/// Owns the record folder. Every operation reads the folder afresh (nothing is cached)
/// and is serialised by one lock per object, so any thread may call it; two objects on
/// the same folder rely only on files being replaced atomically.
///
/// Files are named "<date as yyyy-MM-dd'T'HH-mm-ss-SSS'Z' in UTC>-<ID>.json"; a record
/// that already has a file (found by its id) is always rewritten to that file, so a
/// record read back, whose date has lost its milliseconds, is never saved twice.
///
/// Changes made by `record`, `finishedRecording` and `markRestored` are announced with
/// the notification `didChange` on the default notification centre, posted later on the
/// main queue with this history as its object.
class RemovalHistory : public std::enable_shared_from_this<RemovalHistory> {
 public:
  /// The notification posted when the history changed.
  static constexpr const char* didChange = "KelvraRemovalHistoryDidChange";
  /// Records older than this many days whose items have all left the Trash are pruned.
  static constexpr int keptDays = 90;
  /// Only this many of the newest records are kept.
  static constexpr int keptCount = 500;
  /// The budget of file checks for the pruning after each recording.
  static constexpr std::int64_t checksAfterRecording = 5000;

  /// A history over `directory`, or over `defaultDirectory()` when absent.
  static std::shared_ptr<RemovalHistory> make(std::optional<std::string> directory = std::nullopt);
  /// The history over the default folder, made on first use.
  static std::shared_ptr<RemovalHistory> shared();
  /// "<home>/Library/Application Support/Kelvra/Removals" of the signed-in user.
  static std::string defaultDirectory();

  const std::string& directory() const { return directory_; }

  /// Writes `record` whole and atomically (the folder made first). A record without
  /// items is not written. Returns true when it was written.
  bool save(const RemovalRecord& record);

  /// Writes a new record (fresh id, no Dock records, nothing restored) of `receipts` and
  /// answers it, then prunes and announces. Absent, with nothing written, when there are
  /// no receipts or the write fails.
  std::optional<RemovalRecord> record(const std::vector<TrashReceipt>& receipts, std::optional<std::string> source,
                                      std::optional<std::string> subject, Platform::Date date);

  /// Prunes with `checksAfterRecording` checks, then announces; called by the trash
  /// service after the last write of a batch.
  void finishedRecording(Platform::Date now);

  /// Every readable record, newest first (equal dates: greater file name first).
  /// Unreadable files and records of a newer format are left out, and left alone.
  std::vector<RemovalRecord> records();

  /// Removes the records beyond the `keptCount` newest, and the records older than
  /// `keptDays` whose items have all left the Trash, spending at most `checks` lstat
  /// calls in all. Where an old record's items are known gone up to some point, that
  /// point is stored in the record (`knownGone`) so the next prune resumes there. An item
  /// on a volume under /Volumes that is not mounted counts as still there. Not announced.
  void prune(Platform::Date now, std::int64_t checks);

  /// Marks as restored at `date` the items of the receipts' records whose trashed and
  /// original paths match a receipt; announces when a record was changed.
  void markRestored(const std::vector<TrashReceipt>& receipts, Platform::Date date);

  /// Stores the receipts' Dock tile records in the matching items (by record id and
  /// trashed path) of their records. Not announced.
  void attachDock(const std::vector<TrashReceipt>& receipts);

 private:
  explicit RemovalHistory(std::string directory) : directory_(std::move(directory)) {}

  // (file path, record) of every readable record, newest first.
  std::vector<std::pair<std::string, RemovalRecord>> readAll() KELVRA_REQUIRES(lock_);
  // The file a record is written to: its existing file when it has one, else its own name.
  std::string fileFor(const RemovalRecord& record) KELVRA_REQUIRES(lock_);
  // Throws on failure (the folder, the encoding or the write).
  void write(const RemovalRecord& record, const std::string& path) KELVRA_REQUIRES(lock_);
  void announce();

  const std::string directory_;
  Platform::Mutex lock_;
};

/// The file name of a record: "2026-12-15T04-16-03-123Z-<ID>.json" (66 characters).
std::string removalRecordFileName(const RemovalRecord& record);

}  // namespace TrashKit
