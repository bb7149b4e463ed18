#pragma once
// Reading the stored form of ScanSnapshot: the whole record, or only the four header
// keys that a listing of the store needs. Internal to DiskScanKit.
#include <cstdint>
#include <string>
#include <string_view>

#include "diskscan/ScanSnapshot.h"
#include "platform/Date.h"

namespace DiskScanKit::SnapshotJSON {

/// The header keys of a stored snapshot.
struct Header {
  std::int64_t formatVersion = 0;
  std::string rootPath;
  Platform::Date date;
  std::int64_t totalBytes = 0;
};

/// The four header keys, all required; the folder map is skipped without being kept.
/// Throws ScanSnapshot::DecodingError (a newer version is not refused here).
Header header(std::string_view json);

/// "Snapshot format <n> is newer than this build understands."
std::string newerFormatText(std::int64_t version);

/// Appends `text` as a JSON string: quotes, backslashes and control characters escaped,
/// "/" and everything else as it stands. The text must be valid UTF-8.
void appendString(std::string& out, std::string_view text);

}  // namespace DiskScanKit::SnapshotJSON
