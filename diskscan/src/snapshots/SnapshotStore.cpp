/*
 * Keeps scan snapshots as JSON files, with one subfolder per root path named by a hash of the
 * standardized path. Saving encodes the snapshot, makes the subfolder and writes a file whose name
 * begins with the UTC time. Listing decodes only the headers and puts the newest first, and
 * pruning deletes from the tail of that listing. Loading one snapshot throws when it fails, while
 * listing and visiting pass over files they cannot read or decode.
 */
#include "diskscan/SnapshotStore.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <variant>

#include <unistd.h>

#include "snapshots/SnapshotJSON.h"
#include "platform/FileIO.h"
#include "platform/Folders.h"
#include "platform/PathText.h"
#include "platform/Preferences.h"
#include "platform/System.h"
#include "platform/Uuid.h"

namespace DiskScanKit {
namespace {

bool isSnapshotFileName(const std::string& name) {
  return !name.empty() && name.front() != '.' && name.size() >= 5 && name.ends_with(".json");
}

std::string joined(const std::string& folder, const std::string& name) {
  return Platform::PathText::appendingPathComponent(folder, name);
}

// "2024-05-01T12-03-09-250Z": the date in UTC to the millisecond, so that the names of
// one root sort by time.
std::string timeName(Platform::Date date) {
  // Rounding down, not toward zero, keeps dates before 1970 in time order too.
  const double unixMillis = std::floor(date.unixSeconds() * 1000.0);
  // Dates outside what a calendar can show are clamped; the random part keeps names apart.
  const double clamped = std::clamp(unixMillis, -6.2e13, 2.5e14);
  // The clamp comes first because converting a double outside the range of int64_t is undefined.
  const auto millis = static_cast<std::int64_t>(clamped);
  std::int64_t seconds = millis / 1000;
  std::int64_t fraction = millis % 1000;
  // Division truncates toward zero, so -1 ms gives second 0 and fraction -1; the borrow turns that
  // into second -1 and fraction 999, which prints as 23-59-59-999.
  if (fraction < 0) {
    fraction += 1000;
    seconds -= 1;
  }
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm utc{};
  ::gmtime_r(&time, &utc);
  char text[48];
  // The clamp limits fall near the years 5 and 9892, so the year always takes four digits and
  // names compare as text in time order.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d-%02d-%02d-%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(fraction));
  return text;
}

// The first 8 characters of a random UUID, so that two snapshots of the same
// millisecond get different names.
std::string randomPart() { return Platform::Uuid::random().uuidString().substr(0, 8); }

std::string fileName(Platform::Date date) { return timeName(date) + "-" + randomPart() + ".json"; }

std::string readFile(const std::string& path) {
  auto bytes = Platform::readWholeFile(path);
  if (!bytes) throw SnapshotStore::Error("Could not read the snapshot " + path, bytes.error());
  return std::move(bytes).value();
}

// A folder that cannot be listed counts as empty, so a root with nothing saved yet gives an empty
// listing, not an error.
std::vector<std::string> namesIn(const std::string& folder) {
  return Platform::folderNames(folder).value_or(std::vector<std::string>());
}

}  // namespace

SnapshotStore::Error::Error(const std::string& what, int error)
    : std::runtime_error(what + ": " + Platform::errorText(error)), error(error) {}

SnapshotStore::SnapshotStore(std::optional<std::string> directory)
    : directory_(directory ? std::move(*directory) : defaultDirectory()) {}

std::string SnapshotStore::defaultDirectory() {
  return Platform::Preferences::currentUserHome() + "/Library/Application Support/Kelvra/Snapshots";
}

// Standardizing first lets different spellings of one root share a folder. Changing the hash in
// any way would leave the folders already on disk unfound.
std::string SnapshotStore::folderName(const std::string& rootPath) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : Platform::PathText::standardizingPath(rootPath)) {
    // Where char is signed, a byte from 0x80 up would otherwise sign-extend and change the upper
    // bits of the hash.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

std::string SnapshotStore::folder(const std::string& rootPath) const { return joined(directory_, folderName(rootPath)); }

SnapshotInfo SnapshotStore::save(const ScanSnapshot& snapshot) const {
  // Encoded first: a snapshot that cannot be stored creates nothing.
  const std::string json = snapshot.json();
  const std::string into = folder(snapshot.rootPath());
  if (const int error = Platform::createDirectories(into, 0700))
    throw Error("Could not make the snapshot folder " + into, error);
  const std::string path = joined(into, fileName(snapshot.date()));
  if (const int error = Platform::writeFileAtomically(path, json, 0600))
    throw Error("Could not write the snapshot " + path, error);
  return SnapshotInfo{path, snapshot.rootPath(), snapshot.date(), snapshot.totalBytes()};
}

std::vector<SnapshotInfo> SnapshotStore::snapshots(const std::string& rootPath) const {
  const std::string root = Platform::PathText::standardizingPath(rootPath);
  const std::string from = joined(directory_, folderName(root));
  std::vector<std::pair<SnapshotInfo, std::string>> found;  // with the file name
  for (std::string& name : namesIn(from)) {
    if (!isSnapshotFileName(name)) continue;
    const std::string path = joined(from, name);
    auto bytes = Platform::readWholeFile(path);
    if (!bytes) continue;
    SnapshotJSON::Header header;
    try {
      header = SnapshotJSON::header(*bytes);
    } catch (const ScanSnapshot::DecodingError&) {
      continue;
    }
    // Reading the header does not refuse a newer format, so it is refused here.
    if (header.formatVersion > ScanSnapshot::currentFormatVersion) continue;
    // Two roots whose hashes collide would share a folder; the path stored in the header tells
    // them apart.
    if (Platform::PathText::standardizingPath(header.rootPath) != root) continue;
    found.emplace_back(SnapshotInfo{path, std::move(header.rootPath), header.date, header.totalBytes}, std::move(name));
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    // Equal dates fall back to the file name, which keeps the order the same from one listing to
    // the next.
    if (a.first.date != b.first.date) return a.first.date > b.first.date;
    return a.second > b.second;
  });
  std::vector<SnapshotInfo> result;
  result.reserve(found.size());
  for (auto& [info, name] : found) result.push_back(std::move(info));
  return result;
}

ScanSnapshot SnapshotStore::load(const SnapshotInfo& info) const { return ScanSnapshot::fromJSON(readFile(info.url)); }

void SnapshotStore::prune(const std::string& rootPath, std::int64_t keeping) const {
  const std::vector<SnapshotInfo> listed = snapshots(rootPath);
  // With five listed and three to keep, indexes 3 and 4, the oldest two, are deleted. A negative
  // count deletes all that are listed, and one past the end deletes none. Files the listing passes
  // over, such as those in a newer format, stay.
  const auto kept = static_cast<std::size_t>(std::clamp<std::int64_t>(keeping, 0, static_cast<std::int64_t>(listed.size())));
  for (std::size_t at = kept; at < listed.size(); ++at) ::unlink(listed[at].url.c_str());
}

void SnapshotStore::eachSnapshot(const std::function<void(const ScanSnapshot&)>& body) const {
  const auto roots = Platform::folderNames(directory_);
  if (!roots) return;
  for (const std::string& root : *roots) {
    if (root.front() == '.') continue;
    const std::string folder = joined(directory_, root);
    for (const std::string& name : namesIn(folder)) {
      if (!isSnapshotFileName(name)) continue;
      // Decoding happens inside the try but the callback runs after it, so an exception thrown by
      // the callback reaches the caller instead of passing for a bad file.
      std::optional<ScanSnapshot> snapshot;
      try {
        snapshot.emplace(ScanSnapshot::fromJSON(readFile(joined(folder, name))));
      } catch (const SnapshotStore::Error&) {
        continue;
      } catch (const ScanSnapshot::DecodingError&) {
        continue;
      }
      body(*snapshot);
    }
  }
}

}  // namespace DiskScanKit
