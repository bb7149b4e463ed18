/*
 * Keeps each removal record as a JSON file in one folder and goes back to that folder for every
 * operation, so no records are cached between calls. Recording runs through save, which picks the
 * file and writes it, then prune, then the announcement; markRestored and attachDock rewrite
 * existing files in place. One lock spans each sequence of reading and writing. readAll, fileFor
 * and write do not take it, so their callers must hold it, while the announcement is posted after
 * it is released.
 */
#include "trash/RemovalHistory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <set>
#include <string_view>
#include <system_error>
#include <tuple>
#include <variant>

#include "platform/FileIO.h"
#include "platform/Folders.h"
#include "platform/NotificationCenter.h"
#include "platform/PathText.h"
#include "platform/Preferences.h"

namespace TrashKit {
namespace {

using Platform::PathText::appendingPathComponent;

// Pruning's own copies of the kept age and count.
constexpr double cutoffSeconds = 7'776'000;  // 90 days of 86,400 s
// Counted over the records that decode, newest first: index 499 is the last one kept and index 500
// the first removed, whatever its age.
constexpr std::size_t keptFiles = 500;

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// A name starting with a dot is passed over even if it ends in ".json", so such a file is neither
// read nor pruned.
bool isRecordName(std::string_view name) { return endsWith(name, ".json") && !name.starts_with("."); }

// Whether the item of a record has left the Trash; absent when nothing can be said
// (its volume is not mounted).
std::optional<bool> isGone(const RemovalRecord::Item& item) {
  struct stat info {};
  // lstat judges a symbolic link by itself, so a dangling one still counts as present. A path
  // taken over by another item shows in the inode: 41 recorded and 57 found gives true. Without a
  // recorded inode, presence alone means not gone.
  if (::lstat(item.trashedPath.c_str(), &info) == 0) return item.inode && info.st_ino != *item.inode;
  std::vector<std::string_view> parts;
  std::string_view rest = item.trashedPath;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto part = rest.substr(0, slash);
    if (!part.empty()) parts.push_back(part);
    // Two parts are enough to name a volume: "/Volumes/Disk/.Trashes/a" stops at "Volumes" and
    // "Disk".
    if (slash == std::string_view::npos || parts.size() == 2) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.size() >= 2 && parts[0] == "Volumes") {
    const std::string volume = "/Volumes/" + std::string(parts[1]);
    // Prune treats the absent answer like an item still there, so unplugging a disk does not cost
    // a record.
    if (::lstat(volume.c_str(), &info) != 0) return std::nullopt;
  }
  return true;
}

}  // namespace

std::string removalRecordFileName(const RemovalRecord& record) {
  // Milliseconds cut towards negative infinity, as a date formatter's "SSS" shows them.
  const double milliseconds = std::floor(record.date.unixSeconds() * 1000.0);
  // The floor matters before 1970, because the cast alone cuts towards zero: -0.5 s is -500 ms,
  // which gives second -1 and fraction 500 rather than second 0 and fraction -500.
  const auto seconds = static_cast<std::time_t>(std::floor(milliseconds / 1000.0));
  const auto fraction = static_cast<int>(milliseconds - static_cast<double>(seconds) * 1000.0);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char stamp[96];
  // Zero-padded UTC fields, largest unit first, make names sort by date. A date of 0.25 s gives
  // "1970-01-01T00-00-00-250Z-", and the id after it separates records of the same millisecond.
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d-%02d-%02d-%03dZ-", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
  return stamp + record.id.uuidString() + ".json";
}

// A shared_ptr has to own the history, because announce calls shared_from_this.
std::shared_ptr<RemovalHistory> RemovalHistory::make(std::optional<std::string> directory) {
  return std::shared_ptr<RemovalHistory>(new RemovalHistory(directory ? std::move(*directory) : defaultDirectory()));
}

std::shared_ptr<RemovalHistory> RemovalHistory::shared() {
  static const std::shared_ptr<RemovalHistory> history = make();
  return history;
}

std::string RemovalHistory::defaultDirectory() {
  return Platform::Preferences::currentUserHome() + "/Library/Application Support/Kelvra/Removals";
}

// The folder is created on each write, as it may not exist yet. Encoding comes before the file is
// touched, so a record that cannot be encoded throws and leaves the old file as it was.
void RemovalHistory::write(const RemovalRecord& record, const std::string& path) {
  if (const int error = Platform::createDirectories(directory_)) throw std::system_error(error, std::generic_category());
  const std::string bytes = record.encoded();
  if (const int error = Platform::writeFileAtomically(path, bytes, 0644))
    throw std::system_error(error, std::generic_category());
}

// A record may already be stored under another name, for instance after its date changed; reusing
// that file avoids a second one for the same id. The exact name wins at once, otherwise the
// smallest matching name, so the choice does not depend on listing order.
std::string RemovalHistory::fileFor(const RemovalRecord& record) {
  const std::string own = removalRecordFileName(record);
  const std::string tail = "-" + record.id.uuidString() + ".json";
  std::optional<std::string> existing;
  for (const auto& name : Platform::folderNames(directory_).value_or(std::vector<std::string>{})) {
    if (name == own) return appendingPathComponent(directory_, own);
    if (isRecordName(name) && endsWith(name, tail) && (!existing || name < *existing)) existing = name;
  }
  return appendingPathComponent(directory_, existing.value_or(own));
}

// False covers an empty record as well as a failed folder, encoding or write.
bool RemovalHistory::save(const RemovalRecord& record) {
  if (record.items.empty()) return false;
  Platform::MutexLock lock(lock_);
  try {
    write(record, fileFor(record));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<RemovalRecord> RemovalHistory::record(const std::vector<TrashReceipt>& receipts,
                                                    std::optional<std::string> source,
                                                    std::optional<std::string> subject, Platform::Date date) {
  if (receipts.empty()) return std::nullopt;
  RemovalRecord record;
  record.id = Platform::Uuid::random();
  record.date = date;
  record.source = std::move(source);
  record.subject = std::move(subject);
  record.items.reserve(receipts.size());
  for (const auto& receipt : receipts)
    record.items.push_back({receipt.originalPath, receipt.trashedPath, receipt.bytes, receipt.isDirectory,
                            receipt.inode, std::nullopt, std::nullopt});
  // A record that could not be stored is not returned, and neither pruning nor the announcement
  // follows.
  if (!save(record)) return std::nullopt;
  // Age is measured from the date passed in, not from the clock.
  prune(date, checksAfterRecording);
  announce();
  return record;
}

// save neither prunes nor announces, so this does both once after a run of saves.
void RemovalHistory::finishedRecording(Platform::Date now) {
  prune(now, checksAfterRecording);
  announce();
}

std::vector<std::pair<std::string, RemovalRecord>> RemovalHistory::readAll() {
  std::vector<std::pair<std::string, RemovalRecord>> found;
  for (const auto& name : Platform::folderNames(directory_).value_or(std::vector<std::string>{})) {
    if (!isRecordName(name)) continue;
    std::string path = appendingPathComponent(directory_, name);
    auto bytes = Platform::readWholeFile(path);
    if (!bytes) continue;
    try {
      found.emplace_back(std::move(path), RemovalRecord::decoded(*bytes));
    } catch (const std::exception&) {
      // Left in place: it may be a newer program's, or the user's to look at.
    }
  }
  // Prune relies on newest first to count the files to keep. Equal dates fall back to the file
  // name, which makes the order independent of the listing.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.second.date != b.second.date) return a.second.date > b.second.date;
    return Platform::PathText::lastPathComponent(a.first) > Platform::PathText::lastPathComponent(b.first);
  });
  return found;
}

std::vector<RemovalRecord> RemovalHistory::records() {
  Platform::MutexLock lock(lock_);
  std::vector<RemovalRecord> result;
  for (auto& [path, record] : readAll()) result.push_back(std::move(record));
  return result;
}

void RemovalHistory::prune(Platform::Date now, std::int64_t checks) {
  Platform::MutexLock lock(lock_);
  const Platform::Date cutoff = now - cutoffSeconds;
  // One budget is shared by all the records of this run, which bounds the number of item lookups
  // on disk.
  std::int64_t budget = checks;
  auto all = readAll();
  for (std::size_t k = 0; k < all.size(); ++k) {
    auto& [path, record] = all[k];
    if (k >= keptFiles) {
      ::unlink(path.c_str());
      continue;
    }
    if (!(record.date < cutoff)) continue;
    const auto count = static_cast<std::int64_t>(record.items.size());
    // knownGone comes from the file unchecked, so it is clamped to a usable index: with 4 items,
    // -2 starts at 0 and 9 starts at 4.
    const std::int64_t start = std::clamp<std::int64_t>(record.knownGone.value_or(0), 0, count);
    std::int64_t at = start;
    // With 5 items all gone, knownGone 1 and a budget of 3, items 1 to 3 are checked and 4 is
    // stored; the next run needs to check just the last item before removing the file.
    for (; at < count; ++at) {
      const auto& item = record.items[static_cast<std::size_t>(at)];
      // Tested before the budget, so restored items cost nothing and are passed even when it is
      // spent.
      if (item.restored) continue;
      if (budget <= 0) break;
      --budget;
      if (isGone(item) != true) break;
    }
    if (at == count) {
      ::unlink(path.c_str());
    } else if (at > record.knownGone.value_or(0)) {
      record.knownGone = at;
      try {
        write(record, path);
      } catch (const std::exception&) {
        // The next prune checks these items again.
      }
    }
  }
}

void RemovalHistory::markRestored(const std::vector<TrashReceipt>& receipts, Platform::Date date) {
  // Looked up by key, so that putting back many items of a large record stays linear.
  std::set<Platform::Uuid> records;
  // The views point into `receipts`, which outlives this set.
  std::set<std::tuple<Platform::Uuid, std::string_view, std::string_view>> back;
  for (const auto& receipt : receipts)
    if (receipt.record) {
      records.insert(*receipt.record);
      back.emplace(*receipt.record, receipt.trashedPath, receipt.originalPath);
    }
  if (records.empty()) return;
  bool changed = false;
  {
    Platform::MutexLock lock(lock_);
    for (auto& [path, record] : readAll()) {
      if (!records.count(record.id)) continue;
      bool touched = false;
      for (auto& item : record.items) {
        // An item already marked keeps its first date, even if its receipt comes in again.
        if (item.restored || !back.count({record.id, item.trashedPath, item.originalPath})) continue;
        item.restored = date;
        touched = true;
      }
      if (!touched) continue;
      try {
        write(record, path);
        changed = true;
      } catch (const std::exception&) {
      }
    }
  }
  // The inner scope has ended, so the lock is free before observers are told.
  if (changed) announce();
}

void RemovalHistory::attachDock(const std::vector<TrashReceipt>& receipts) {
  std::vector<const TrashReceipt*> kept;
  for (const auto& receipt : receipts)
    if (receipt.record && receipt.dock) kept.push_back(&receipt);
  if (kept.empty()) return;
  Platform::MutexLock lock(lock_);
  for (auto& [path, record] : readAll()) {
    const Platform::Uuid id = record.id;
    const auto ofRecord = [id](const TrashReceipt* receipt) { return *receipt->record == id; };
    if (std::none_of(kept.begin(), kept.end(), ofRecord)) continue;
    for (auto& item : record.items) {
      const auto match = std::find_if(kept.begin(), kept.end(), [&](const TrashReceipt* receipt) {
        return ofRecord(receipt) && receipt->trashedPath == item.trashedPath;
      });
      // Within a record the trashed path alone decides, and the first matching receipt wins. No
      // announcement follows this change.
      if (match != kept.end()) item.dock = (*match)->dock;
    }
    try {
      write(record, path);
    } catch (const std::exception&) {
    }
  }
}

void RemovalHistory::announce() {
  // The notification holds the history, so it lives until the post has run.
  Platform::NotificationCenter::defaultCenter().postOnMainQueue({didChange, shared_from_this()});
}

}  // namespace TrashKit
