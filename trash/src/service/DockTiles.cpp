/*
 * Takes the tiles of removed apps out of the Dock's preferences and puts them back on request.
 * Tiles are matched by lower-cased path; removeMoved splits each section into kept and removed
 * tiles and holds the removed ones in taken_, under the app's original key, until restoreApps
 * inserts them again. takenRecord turns held tiles into bytes, from which the second restoreApps
 * can refill taken_. The lock covers taken_ throughout, and the Dock is restarted only after
 * changed preferences have been synchronized. The rest finds tiles whose app is gone, apps inside
 * folders, and other accounts.
 */
#include "trash/DockTiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <set>

#include "diskscan/Packages.h"
#include "platform/Bookmark.h"
#include "platform/FileIO.h"
#include "platform/PathText.h"
#include "platform/Processes.h"
#include "platform/UnicodeText.h"

namespace TrashKit {
namespace {

namespace PL = Platform::PropertyList;

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Expects text from key(), already lower-cased, so "Foo.APP" counts as an app too.
bool isAppKey(std::string_view key) { return endsWith(key, ".app"); }

bool exists(const std::string& path) {
  struct stat info {};
  // stat follows links, so a link whose target is gone counts as not existing.
  return ::stat(path.c_str(), &info) == 0;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a "file:" URL string, percent escapes decoded and a trailing slash
// dropped; absent for a string that is no URL (characters a URL cannot hold, a bad
// escape) and for a URL of another scheme or without a scheme.
std::optional<std::string> fileURLPath(std::string_view url) {
  for (const char c : url) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F || std::string_view("\"<>\\^`{|}").find(c) != std::string_view::npos)
      return std::nullopt;
  }
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme(url.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "file") return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    // Without a slash after the host, find gives npos and min cuts the whole rest; the empty path
    // is then refused below.
    rest.remove_prefix(std::min(rest.find('/'), rest.size()));  // the host
  }
  // Cut before decoding, so an escaped "%23" or "%3F" in a file name survives as part of the path.
  rest = rest.substr(0, std::min(rest.find_first_of("?#"), rest.size()));
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      path.push_back(rest[i]);
      continue;
    }
    // Both digits must be present. "%20" becomes 2 * 16 + 0 = 32, a space, while a string ending
    // in "%2" is refused.
    if (i + 2 >= rest.size() || hexDigit(rest[i + 1]) < 0 || hexDigit(rest[i + 2]) < 0) return std::nullopt;
    path.push_back(static_cast<char>(hexDigit(rest[i + 1]) * 16 + hexDigit(rest[i + 2])));
    i += 2;
  }
  // A decoded "%00" would end the path early in C calls such as stat.
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// "tile-data" / key of a tile, or null.
const PL::Value* tileData(const PL::Value& tile, const char* key) {
  const PL::Value* data = tile.find("tile-data");
  return data ? data->find(key) : nullptr;
}

// "tile-data" / "file-data" / key of a tile, or null.
const PL::Value* fileData(const PL::Value& tile, const char* key) {
  const PL::Value* data = tileData(tile, "file-data");
  return data ? data->find(key) : nullptr;
}

// A section's tiles; a missing section or one that is not a list is empty.
PL::Array tilesIn(const std::optional<PL::Value>& section) {
  const auto* tiles = section ? section->as<PL::Array>() : nullptr;
  return tiles ? *tiles : PL::Array{};
}

}  // namespace

DockTiles::DockTiles(std::string domain, std::function<void()> restart, std::string home)
    : preferences_(std::move(domain), std::move(home)), restart_(std::move(restart)) {}

DockTiles& DockTiles::shared() {
  static DockTiles dock(dockDomain);
  return dock;
}

// The form in which paths are compared and stored: "/Applications/Foo.app/" becomes
// "/applications/foo.app". A lone "/" is kept.
std::string DockTiles::key(std::string_view path) {
  while (path.size() >= 2 && path.back() == '/') path.remove_suffix(1);
  return Platform::lowercased(path);
}

// String type 0 means the text is already a plain path. Any other type, or none, is read as a file
// URL, so a bare path without that type gives no result.
std::optional<std::string> DockTiles::path(const Value& tile) {
  const PL::Value* url = fileData(tile, "_CFURLString");
  const auto* text = url ? url->as<std::string>() : nullptr;
  if (text == nullptr) return std::nullopt;
  const PL::Value* type = fileData(tile, "_CFURLStringType");
  const auto* number = type ? type->as<std::int64_t>() : nullptr;
  if (number != nullptr && *number == 0) return *text;
  return fileURLPath(*text);
}

std::optional<std::string> DockTiles::bookmark(const Value& tile) {
  const PL::Value* book = tileData(tile, "book");
  const auto* data = book ? book->as<PL::Data>() : nullptr;
  if (data == nullptr) return std::nullopt;
  return data->bytes;
}

std::optional<std::string> DockTiles::label(const Value& tile) {
  const PL::Value* label = tileData(tile, "file-label");
  const auto* text = label ? label->as<std::string>() : nullptr;
  if (text == nullptr || text->empty()) return std::nullopt;
  return *text;
}

// Finds the nearest moved folder above a path. For "/applications/suite/foo.app" it tries
// "/applications/suite", then "/applications", and stops before "/". The path itself is not looked
// up, only its ancestors.
std::optional<std::string> DockTiles::folder(std::string_view path, const KeyMap& folders) {
  if (folders.empty()) return std::nullopt;
  std::string at = key(path);
  for (;;) {
    const auto slash = at.rfind('/');
    if (slash == std::string::npos || slash == 0) return std::nullopt;
    at.resize(slash);
    if (const auto found = folders.find(at); found != folders.end()) return found->second;
  }
}

// Each removed tile carries its owner and its position in the full list, not in the shrunken one,
// as inserting relies on that. An exact app match wins over a containing folder, and a tile
// without a readable path is kept.
DockTiles::Split DockTiles::split(const Tiles& tiles, const KeyMap& apps, const KeyMap& folders) {
  Split result;
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const auto tilePath = path(tiles[i]);
    std::optional<std::string> owner;
    if (tilePath) {
      if (const auto app = apps.find(key(*tilePath)); app != apps.end()) {
        owner = app->second;
      } else {
        owner = folder(*tilePath, folders);
      }
    }
    if (owner) {
      result.removed.emplace_back(std::move(*owner), static_cast<std::int64_t>(i), tiles[i]);
    } else {
      result.kept.push_back(tiles[i]);
    }
  }
  return result;
}

// Ascending order makes the original positions valid again. With A and C taken from A, B, C at 0
// and 2, B becomes A, B and then A, B, C.
DockTiles::Tiles DockTiles::inserting(std::vector<Taken> tiles, Tiles into) {
  std::stable_sort(tiles.begin(), tiles.end(), [](const Taken& a, const Taken& b) { return a.index < b.index; });
  for (auto& taken : tiles) {
    // The section may have become shorter since, so an index past the end appends.
    const auto at = std::clamp<std::int64_t>(taken.index, 0, static_cast<std::int64_t>(into.size()));
    into.insert(into.begin() + at, std::move(taken.tile));
  }
  return into;
}

// Answers how many tiles went, or 0 if nothing matched or the preferences could not be
// synchronized.
std::int64_t DockTiles::removeMoved(const std::vector<Move>& moved) {
  KeyMap apps;
  KeyMap folders;
  for (const auto& move : moved) {
    const std::string from = key(move.from);
    KeyMap& target = isAppKey(from) ? apps : folders;
    target[from] = from;
    // Old and new place both lead to the original key, so a tile that already points into the
    // Trash is still filed where restoreApps will look.
    target[key(move.to)] = from;
  }
  if (apps.empty() && folders.empty()) return 0;

  Platform::MutexLock lock(lock_);
  if (!preferences_.synchronize()) return 0;
  // Kept for undoing the changes to taken_ if the final synchronize fails.
  const auto before = taken_;
  std::set<std::string> seen;
  std::int64_t total = 0;
  for (const char* section : sections) {
    const auto value = preferences_.value(section);
    const auto* tiles = value ? value->as<PL::Array>() : nullptr;
    if (tiles == nullptr) continue;
    Split parts = split(*tiles, apps, folders);
    if (parts.removed.empty()) continue;
    preferences_.setValue(section, Value(std::move(parts.kept)));
    for (auto& [owner, index, tile] : parts.removed) {
      // The first tile found for an owner in this call discards what an earlier removal held.
      // Later ones are added, so an app with tiles in both sections keeps both.
      if (seen.insert(owner).second) taken_[owner].clear();
      taken_[owner].push_back(Taken{section, index, std::move(tile)});
    }
    total += static_cast<std::int64_t>(parts.removed.size());
  }
  if (total == 0) return 0;
  if (!preferences_.synchronize()) {
    // The Dock still shows these tiles: holding them as taken would put back doubles.
    taken_ = before;
    return 0;
  }
  restart_();
  return total;
}

// Removes tiles without a move: the same path serves as old and new place.
std::int64_t DockTiles::removeApps(const std::vector<std::string>& apps) {
  std::vector<Move> moved;
  moved.reserve(apps.size());
  for (const auto& app : apps) moved.push_back({app, app});
  return removeMoved(moved);
}

// Puts held tiles back where their section no longer shows the same path. On success the held
// tiles are dropped; if synchronizing fails, they are held again.
std::int64_t DockTiles::restoreApps(const std::vector<std::string>& apps) {
  Platform::MutexLock lock(lock_);
  std::map<std::string, std::vector<Taken>> gathered;
  std::map<std::string, std::vector<Taken>> forgotten;
  for (const auto& app : apps) {
    const auto found = taken_.find(key(app));
    if (found == taken_.end()) continue;
    // Copied, because the originals move to forgotten and must stay intact for the merge at the
    // end.
    for (const auto& taken : found->second) gathered[taken.section].push_back(taken);
    forgotten.insert(taken_.extract(found));
  }
  if (gathered.empty()) return 0;

  std::int64_t total = 0;
  if (preferences_.synchronize()) {
    for (const char* section : sections) {
      const auto found = gathered.find(section);
      if (found == gathered.end()) continue;
      Tiles current = tilesIn(preferences_.value(section));
      // Paths already in the section, so an app the user has added again meanwhile does not get a
      // second tile.
      std::set<std::string> present;
      for (const auto& tile : current)
        if (const auto tilePath = path(tile)) present.insert(key(*tilePath));
      std::vector<Taken> missing;
      for (auto& taken : found->second) {
        const auto tilePath = path(taken.tile);
        if (tilePath && !present.contains(key(*tilePath))) missing.push_back(std::move(taken));
      }
      if (missing.empty()) continue;
      total += static_cast<std::int64_t>(missing.size());
      preferences_.setValue(section, Value(inserting(std::move(missing), std::move(current))));
    }
    // Every held tile was already present or had no readable path, so there is nothing to write
    // and the tiles are let go.
    if (total == 0) return 0;
    if (preferences_.synchronize()) {
      restart_();
      return total;
    }
  }
  // Nothing reached the Dock: keep the tiles, they exist nowhere else in this process.
  taken_.merge(forgotten);
  return 0;
}

// The entries written here are what the restoreApps overload with records reads back, so the three
// key names must agree in both.
std::optional<std::string> DockTiles::takenRecord(const std::string& app) {
  Platform::MutexLock lock(lock_);
  const auto found = taken_.find(key(app));
  if (found == taken_.end() || found->second.empty()) return std::nullopt;
  PL::Array entries;
  for (const auto& taken : found->second)
    entries.push_back(PL::Dictionary{{"section", taken.section}, {"index", taken.index}, {"tile", taken.tile}});
  return PL::encode(PL::Value(std::move(entries)));
}

std::int64_t DockTiles::restoreApps(const std::vector<std::string>& apps,
                                    const std::map<std::string, std::string>& records) {
  {
    // The lock ends with this block, before the call below takes the same lock itself.
    Platform::MutexLock lock(lock_);
    for (const auto& [app, bytes] : records) {
      const std::string appKey = key(app);
      if (taken_.contains(appKey)) continue;  // what is in memory wins
      const auto value = PL::decode(bytes);
      const auto* entries = value ? value->as<PL::Array>() : nullptr;
      if (entries == nullptr) continue;
      std::vector<Taken> accepted;
      bool wellFormed = true;
      for (const auto& entry : *entries) {
        // One entry that is not a dictionary voids the whole record, whereas a dictionary with a
        // missing field or unknown section is merely skipped.
        if (!entry.as<PL::Dictionary>()) {
          wellFormed = false;
          break;
        }
        const auto* sectionValue = entry.find("section");
        const auto* section = sectionValue ? sectionValue->as<std::string>() : nullptr;
        const auto* indexValue = entry.find("index");
        const auto* index = indexValue ? indexValue->as<std::int64_t>() : nullptr;
        const auto* tile = entry.find("tile");
        if (section && (*section == sections[0] || *section == sections[1]) && index && tile)
          accepted.push_back(Taken{*section, *index, *tile});
      }
      if (wellFormed && !accepted.empty()) taken_[appKey] = std::move(accepted);
    }
  }
  return restoreApps(apps);
}

// Lists tiles whose app can be found neither at its path nor through its bookmark, one per app
// even if both sections show it.
std::vector<DockTiles::Orphan> DockTiles::orphans() {
  preferences_.synchronize();
  std::set<std::string> reported;
  std::vector<Orphan> result;
  for (const char* section : sections) {
    for (const auto& tile : tilesIn(preferences_.value(section))) {
      const auto tilePath = path(tile);
      if (!tilePath) continue;
      const std::string tileKey = key(*tilePath);
      // Apps under "/Volumes" are left out, since a missing one may only mean that its disk is not
      // mounted.
      if (!isAppKey(tileKey) || exists(*tilePath) || tileKey.starts_with("/volumes/")) continue;
      if (const auto book = bookmark(tile)) {
        const auto resolved = Platform::Bookmark::resolve(*book);
        // The bookmark leads to an existing item, so the app was moved or renamed and the tile is
        // no orphan.
        if (resolved && exists(*resolved)) continue;
      }
      if (!reported.insert(tileKey).second) continue;
      result.push_back(Orphan{label(tile).value_or(Platform::PathText::lastPathComponent(
                                  Platform::PathText::deletingPathExtension(*tilePath))),
                              *tilePath});
    }
  }
  return result;
}

// Checks each path again, as an app may have returned since the list was made. The tiles pass
// through removeApps, so restoreApps can bring them back.
std::int64_t DockTiles::removeOrphans(const std::vector<Orphan>& orphans) {
  std::vector<std::string> gone;
  for (const auto& orphan : orphans)
    if (!exists(orphan.path)) gone.push_back(orphan.path);
  return removeApps(gone);
}

std::vector<std::string> DockTiles::sharedApps(const std::vector<TrashReceipt>& receipts) {
  std::vector<std::string> names;
  const auto nameOf = [](const std::string& path) {
    return Platform::PathText::deletingPathExtension(Platform::PathText::lastPathComponent(path));
  };
  for (const auto& receipt : receipts) {
    const std::string originalKey = key(receipt.originalPath);
    if (!originalKey.starts_with("/applications/")) continue;
    if (isAppKey(originalKey)) {
      names.push_back(nameOf(receipt.originalPath));
    } else if (receipt.isDirectory) {
      // The folder has already moved, so its apps are looked for at its place in the Trash. Depth
      // 2 finds "Suite/Foo.app" and "Suite/Tools/Foo.app", but nothing deeper.
      for (const auto& app : apps(receipt.trashedPath, 2)) names.push_back(nameOf(app));
    }
  }
  return names;
}

// Goes down at most depth levels and never into an app or another package. An unreadable folder
// yields nothing, and sorting makes the order repeatable.
std::vector<std::string> DockTiles::apps(const std::string& folder, std::int64_t depth) {
  std::vector<std::string> found;
  if (depth <= 0) return found;
  auto names = Platform::folderNames(folder).value_or(std::vector<std::string>{});
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (name.starts_with(".")) continue;
    const std::string child = Platform::PathText::appendingPathComponent(folder, name);
    struct stat info {};
    // lstat keeps links out: a linked folder is not entered and a linked app is not listed.
    if (::lstat(child.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    if (isAppKey(key(child))) {
      found.push_back(child);
    } else if (!DiskScanKit::Packages::isPackage(name)) {
      const auto below = apps(child, depth - 1);
      found.insert(found.end(), below.begin(), below.end());
    }
  }
  return found;
}

// Judges by folders in users, leaving out hidden ones, "Shared", "Guest" and the folder named like
// home. A users folder that can't be read answers false.
bool DockTiles::otherAccountsExist(const std::string& users, const std::string& home) {
  const std::string own = Platform::PathText::lastPathComponent(home);
  for (const auto& name : Platform::folderNames(users).value_or(std::vector<std::string>{})) {
    if (name.starts_with(".") || name == "Shared" || name == "Guest" || name == own) continue;
    struct stat info {};
    if (::stat(Platform::PathText::appendingPathComponent(users, name).c_str(), &info) == 0 && S_ISDIR(info.st_mode))
      return true;
  }
  return false;
}

// Limited to the current user's processes, so terminate leaves other accounts' processes of the
// same name alone.
std::vector<pid_t> DockTiles::processes(const std::string& name) {
  return Platform::Processes::named(name, ::getuid());
}

void DockTiles::terminate(const std::string& name) {
  // A process that ended meanwhile, or is no longer the one listed, needs no signal.
  for (const pid_t pid : processes(name))
    static_cast<void>(Platform::Processes::signalIfStill(pid, name, ::getuid(), SIGTERM));
}

// Only ends the Dock; macOS launches it again by itself, and it then reads the changed
// preferences.
void DockTiles::restartDock() { terminate("Dock"); }

}  // namespace TrashKit
