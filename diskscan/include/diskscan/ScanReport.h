#pragma once
// The disk report of a scanned tree: a self-contained HTML page listing the largest
// folders and files with their sizes and shares of the scan, and a CSV text of the same
// rows for spreadsheets. Both are returned as text; writing them is the caller's
// business. Each operation reads the tree inside one walk of TreeAccess, with a turn for
// waiting edits every 4,096 nodes. Dates and counts are written in an explicit locale
// and time zone (ICU); every text taken from the tree or the caller is escaped.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "diskscan/FileNode.h"
#include "platform/Date.h"
#include "platform/TimeZone.h"

namespace DiskScanKit::ScanReport {

/// What a report lists and counts.
struct Inventory {
  /// The largest folders, best first (at most the limit); package folders stand for
  /// everything inside them, which is never listed.
  std::vector<FileNode::Ptr> folders;
  /// The largest named files, best first (at most the limit).
  std::vector<FileNode::Ptr> files;
  /// Folders below the root, all of them (inside packages too).
  std::int64_t folderCount = 0;
  /// Files in the whole tree: file nodes plus files folded into folders.
  std::int64_t fileCount = 0;
};

/// The locale and time zone a report's dates and counts are written in.
struct Formats {
  /// An ICU locale identifier ("en_US", "de_DE").
  std::string locale;
  Platform::TimeZone timeZone;
  /// Empty, or why `timeZone` is UTC rather than the zone the process asked for; the
  /// page shows it beside the scan's date (the CSV's dates say "Z" for themselves).
  std::string timeZoneNote = {};
  /// The process's default locale (from the environment, as ICU reads it) and its time
  /// zone (`TimeZone::current()`). Never fails: a zone that cannot be had gives UTC, with
  /// a note that says so and why.
  static Formats current();
};

/// The inventory of the tree below `root` (the root itself neither counted nor listed),
/// at most `limit` in each list (none when it is below 1).
Inventory inventory(const FileNode& root, std::int64_t limit);

/// The "Disk report" page. `title` defaults to the root's path.
std::string html(const FileNode& root, Platform::Date scannedAt, std::int64_t limit,
                 const std::optional<std::string>& title = std::nullopt, const Formats& formats = Formats::current());

/// The CSV text: a header record, the root's record, then the listed folders and files
/// merged by size (a folder first on equal sizes); records end with CR LF.
std::string csv(const FileNode& root, Platform::Date scannedAt, std::int64_t limit,
                const Formats& formats = Formats::current());

}  // namespace DiskScanKit::ScanReport
