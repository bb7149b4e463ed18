/*
 * Ranks paths that hold the same content and sorts them so that the copy most worth keeping comes
 * first. Each path is split into folders and a name, and a Rank is built from where it lies,
 * whether its name looks copied, how many of its folders look copied, and the path itself. Ranks
 * are compared in that order, so a later field counts only when the earlier ones tie. Both forms
 * of `ordered` sort positions through `keeperOrder` and then copy the items out, which leaves the
 * caller's list as it was.
 */
#include "diskscan/KeeperRule.h"

#include <algorithm>
#include <array>
#include <numeric>

#include "platform/PathText.h"
#include "platform/UnicodeText.h"

namespace DiskScanKit::KeeperRule {
namespace {

// Lower-case members in their composed forms; candidates are lower-cased and composed
// (through Platform::words) before they are looked up.
constexpr std::array<std::string_view, 5> standardFolders = {"desktop", "documents", "pictures", "movies", "music"};
constexpr std::array<std::string_view, 3> unorganisedFolders = {"public", "library", "applications"};
constexpr std::array<std::string_view, 6> copyWords = {"copy", "conflicted", "kopie", "copie", "copia", "c\u00f3pia"};
// Counted for folders but not for the file's own name when ranking: a folder "old" is a mark
// against a path, a file "old.txt" is not.
constexpr std::array<std::string_view, 3> backupWords = {"old", "backup", "backups"};

template <std::size_t N>
bool isIn(const std::array<std::string_view, N>& set, std::string_view text) {
  return std::any_of(set.begin(), set.end(), [&](std::string_view member) { return Platform::canonicallyEqual(member, text); });
}

std::vector<std::string> folders(const std::string& path) { return Platform::PathText::nonEmptyComponents(path); }

// True for a name ending in one to three digits in parentheses. For "photo (12)" the "(" is at 6
// and `inside` is the 2 characters from 7, "12". "photo (2024)" has four digits and is taken as a
// year or the like, not a counter; "()" fails as empty.
bool endsWithCounter(std::string_view name) {
  name = Platform::trimmingWhitespace(name);  // every space separator and the tab, as a reader sees blanks
  if (name.empty() || name.back() != ')') return false;
  const std::size_t open = name.rfind('(', name.size() - 1);
  if (open == std::string_view::npos) return false;
  const std::string_view inside = name.substr(open + 1, name.size() - open - 2);
  return !inside.empty() && inside.size() <= 3 &&
         std::all_of(inside.begin(), inside.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A folder somebody named on purpose. Hidden folders do not count, nor do default names, which are
// matched as prefixes so that "New Folder 3" is caught too.
bool isRealFolder(const std::string& name) {
  if (name.empty() || name[0] == '.') return false;
  const std::string lower = Platform::lowercased(name);
  return lower.rfind("untitled folder", 0) != 0 && lower.rfind("new folder", 0) != 0;
}

bool holdsRealFolder(std::vector<std::string>::const_iterator from, std::vector<std::string>::const_iterator to) {
  return std::any_of(from, to, isRealFolder);
}

// How many leading folders only say which home or volume a path is in. An index of 0 means neither
// was recognised.
struct StartingPoint {
  std::size_t index = 0;
  bool inHome = false;
};

// The given home is tried first, ignoring case; an empty one is skipped because it would match any
// path. The size test must come before std::equal, which would otherwise read past a shorter
// `parents`. Failing that, /Users/ann counts as a home, while /Users/Shared and /Volumes/Disk are
// starting points outside one.
StartingPoint startingPoint(const std::vector<std::string>& parents, const std::vector<std::string>& home) {
  if (!home.empty() && parents.size() >= home.size() &&
      std::equal(home.begin(), home.end(), parents.begin(), Platform::caseInsensitiveEqual))
    return {home.size(), true};
  if (parents.size() >= 2) {
    const std::string first = Platform::lowercased(parents[0]);
    if (first == "users") return {2, Platform::lowercased(parents[1]) != "shared"};
    if (first == "volumes") return {2, false};
  }
  return {0, false};
}

// Judges the folders after the starting point. In a home, Documents/Tax gives organised, while
// Documents alone or Documents/New Folder gives standardFolder. Downloads and the unorganised
// folders are decided by the first folder, however deep the file lies. Outside a home one real
// folder is enough for organised.
Place place(const std::vector<std::string>& parents, StartingPoint start) {
  if (start.index == 0) return Place::elsewhere;
  const auto rest = parents.begin() + static_cast<std::ptrdiff_t>(start.index);
  if (!start.inHome) return holdsRealFolder(rest, parents.end()) ? Place::organised : Place::elsewhere;
  if (rest == parents.end()) return Place::elsewhere;
  const std::string first = Platform::lowercased(*rest);
  if (first == "downloads") return Place::downloads;
  if (isIn(standardFolders, first))
    return holdsRealFolder(rest + 1, parents.end()) ? Place::organised : Place::standardFolder;
  if (isIn(unorganisedFolders, first)) return Place::elsewhere;
  return holdsRealFolder(rest, parents.end()) ? Place::organised : Place::elsewhere;
}

// Drops the last extension so that a counter before it ends the text: "photo (2).jpg" gives "photo
// (2)". A name whose only dot comes first, like ".profile", stays whole.
std::string_view stem(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
}

bool hasMarker(std::string_view name, bool includingBackupWords) {
  const std::string lower = Platform::lowercased(name);
  if (endsWithCounter(lower)) return true;
  for (const std::string& word : Platform::words(lower))
    if (isIn(copyWords, word) || (includingBackupWords && isIn(backupWords, word))) return true;
  return false;
}

Rank rankWith(const std::string& path, const std::vector<std::string>& home) {
  std::vector<std::string> pieces = folders(path);
  const std::string name = pieces.empty() ? path : pieces.back();
  if (!pieces.empty()) pieces.pop_back();
  const StartingPoint start = startingPoint(pieces, home);
  Rank rank;
  rank.place = place(pieces, start);
  rank.nameLooksCopied = hasMarker(stem(name), false);
  // Counting begins after the starting point, so the name of the home or volume is no mark against
  // its files: /Volumes/Backup/old/a.txt counts 1, for "old" only.
  rank.copiedFolders = std::count_if(pieces.begin() + static_cast<std::ptrdiff_t>(start.index), pieces.end(),
                                     [](const std::string& folder) { return hasMarker(folder, true); });
  rank.path = path;
  return rank;
}

}  // namespace

// The bounds must follow Place's values, as the cast itself checks nothing.
std::optional<Place> placeFromRawValue(int rawValue) {
  if (rawValue < 0 || rawValue > 3) return std::nullopt;
  return static_cast<Place>(rawValue);
}

// Paths are compared by canonical equivalence, so an accented letter stored composed or decomposed
// gives the same rank.
bool operator==(const Rank& a, const Rank& b) {
  return a.place == b.place && a.nameLooksCopied == b.nameLooksCopied && a.copiedFolders == b.copiedFolders &&
         Platform::canonicallyEqual(a.path, b.path);
}

bool operator<(const Rank& a, const Rank& b) {
  if (a.place != b.place) return a.place < b.place;
  // Reached only when the two differ, so the path without the mark goes first.
  if (a.nameLooksCopied != b.nameLooksCopied) return !a.nameLooksCopied;
  if (a.copiedFolders != b.copiedFolders) return a.copiedFolders < b.copiedFolders;
  if (const int order = Platform::localizedStandardCompare(a.path, b.path); order != 0) return order < 0;
  // The localized order can tie on texts that still differ; the canonical order then decides.
  // Canonically equal paths are never less than each other, which agrees with ==.
  return !Platform::canonicallyEqual(a.path, b.path) && Platform::canonicalCompare(a.path, b.path) < 0;
}

Rank rank(const std::string& path, const std::string& home) { return rankWith(path, folders(home)); }

namespace {

// The keeper order of `count` items whose paths `pathOf` gives, as positions.
template <typename PathOf>
std::vector<std::size_t> keeperOrder(std::size_t count, PathOf pathOf, const std::string& home) {
  const std::vector<std::string> homeFolders = folders(home);
  std::vector<Rank> ranks;
  ranks.reserve(count);
  // Ranks are worked out once per item here, since the sort may compare the same item many times.
  for (std::size_t i = 0; i < count; ++i) ranks.push_back(rankWith(pathOf(i), homeFolders));
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), 0);
  // A stable sort keeps items of equal rank in the order they were given.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return ranks[x] < ranks[y]; });
  return order;
}

}  // namespace

std::vector<std::string> ordered(const std::vector<std::string>& paths, const std::string& home) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (std::size_t i : keeperOrder(paths.size(), [&](std::size_t i) { return paths[i]; }, home)) out.push_back(paths[i]);
  return out;
}

std::vector<DuplicateFile> ordered(const std::vector<DuplicateFile>& files, const std::string& home) {
  std::vector<DuplicateFile> out;
  out.reserve(files.size());
  for (std::size_t i : keeperOrder(files.size(), [&](std::size_t i) { return files[i].path; }, home))
    out.push_back(files[i]);
  return out;
}

bool hasCopyMarker(std::string_view name, bool includingBackupWords) { return hasMarker(name, includingBackupWords); }

}  // namespace DiskScanKit::KeeperRule
