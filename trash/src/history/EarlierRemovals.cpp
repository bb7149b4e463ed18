/*
 * Works out where an item now in the Trash used to be, by comparing its name and arrival date with
 * earlier scans. strippedName recovers the name the item had before a time was added to it, and
 * origin looks that name up in the scans made up to the arrival. The answer is one place, several
 * possible places, or none when the evidence is missing or speaks against the match.
 */
#include "trash/EarlierRemovals.h"

#include <unicode/regex.h>

#include <algorithm>
#include <map>
#include <memory>

#include "diskscan/ScanOptions.h"
#include "platform/PathText.h"
#include "platform/UnicodeText.h"

namespace TrashKit::EarlierRemovals {

using Platform::Date;

namespace {

// Compiled once; a compiled pattern is immutable and hands out matchers to any thread.
const icu::RegexPattern* timeSuffix() {
  // Matches a space and a time of two, two, two and three digits just before the end or the last
  // extension. The lookahead leaves the extension out of the match: "Foo 14-03-22-123.app" becomes
  // "Foo.app". If the pattern fails to compile the pointer is null, and strippedName returns names
  // unchanged.
  static const std::unique_ptr<icu::RegexPattern> pattern = [] {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where;
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(icu::UnicodeString(u" \\d{2}-\\d{2}-\\d{2}-\\d{3}(?=(\\.[^.]*)?$)"), 0, where, status));
    return U_SUCCESS(status) ? std::move(compiled) : nullptr;
  }();
  return pattern.get();
}

bool startsWith(std::string_view text, std::string_view lead) { return text.substr(0, lead.size()) == lead; }

bool isAtOrBelow(std::string_view path, std::string_view folder) {
  return path == folder || (startsWith(path, folder) && path.size() > folder.size() && path[folder.size()] == '/');
}

bool isUnderSkippedPath(std::string_view path) {
  const auto& skipped = DiskScanKit::ScanOptions::defaultSkippedPaths();
  return std::any_of(skipped.begin(), skipped.end(), [&](const std::string& folder) { return isAtOrBelow(path, folder); });
}

// The root "/" needs its own case: isAtOrBelow would look for a second slash right after it and
// reject "/Users".
bool covers(const Scan& scan, std::string_view path) { return scan.root == "/" || isAtOrBelow(path, scan.root); }

}  // namespace

// Works on a copy and takes the item out of matched alone; the other fields keep their values.
Result Result::removing(std::string_view trashedPath) const {
  Result copy = *this;
  std::erase_if(copy.matched, [&](const EarlierRemoval& item) { return item.trashedPath == trashedPath; });
  return copy;
}

std::string strippedName(std::string_view name) {
  const icu::RegexPattern* pattern = timeSuffix();
  // Converting invalid UTF-8 would replace the bad bytes and alter the name, so such a name is
  // returned as it is.
  if (!pattern || !Platform::isValidUTF8(name)) return std::string(name);
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
  if (U_FAILURE(status)) return std::string(name);
  const icu::UnicodeString stripped = matcher->replaceAll(icu::UnicodeString(), status);
  if (U_FAILURE(status)) return std::string(name);
  std::string result;
  stripped.toUTF8String(result);
  return result;
}

std::optional<EarlierRemoval::Origin> origin(const std::string& name, std::optional<Date> trashed,
                                             const std::vector<Scan>& scans,
                                             const std::set<std::string, std::less<>>& leftFree) {
  if (!trashed) return std::nullopt;

  // The latest scan of each root up to the arrival; of equal dates the first met.
  std::vector<const Scan*> kept;
  // Maps a root to its index in kept. The keys are views into the caller's scans, which outlive
  // this call.
  std::map<std::string_view, std::size_t> keptByRoot;
  for (const Scan& scan : scans) {
    // A scan dated exactly at the arrival still counts. For scans of one root on days 1, 5 and 9
    // and an arrival on day 7, the one of day 5 is kept.
    if (scan.date > *trashed) continue;
    const auto [at, added] = keptByRoot.try_emplace(scan.root, kept.size());
    if (added) {
      kept.push_back(&scan);
    } else if (scan.date > kept[at->second]->date) {
      kept[at->second] = &scan;
    }
  }

  // Per place, the sighting of the latest scan; of equal dates the first met.
  struct Seen {
    Date date;
    std::int64_t bytes;
  };
  // Scans of overlapping roots, such as "/" and "/Users/ann", can both list the same folder; keyed
  // by path, it counts as one place.
  std::map<std::string_view, Seen> sightings;
  for (const Scan* scan : kept) {
    const auto found = scan->found.find(name);
    if (found == scan->found.end()) continue;
    for (const Sighting& sighting : found->second) {
      const auto [at, added] = sightings.try_emplace(sighting.path, Seen{scan->date, sighting.bytes});
      if (!added && scan->date > at->second.date) at->second = Seen{scan->date, sighting.bytes};
    }
  }

  if (sightings.empty()) return std::nullopt;
  if (sightings.size() > 1) {
    EarlierRemoval::Several several;
    for (const auto& entry : sightings) several.paths.emplace_back(entry.first);
    std::sort(several.paths.begin(), several.paths.end(),
              [](const std::string& a, const std::string& b) { return Platform::canonicalCompare(a, b) < 0; });
    return several;
  }

  const std::string_view place = sightings.begin()->first;
  const Seen seen = sightings.begin()->second;
  // The history already accounts for an item that left this place, so this one is not credited
  // with it. The place is resolved first because the set is filled with resolved paths.
  if (leftFree.contains(Platform::PathText::resolvingSymlinksInPath(place))) return std::nullopt;
  // Later scans may pass over a skipped path, so its absence from them proves nothing there.
  if (!isUnderSkippedPath(place)) {
    for (const Scan* later : kept) {
      if (later->date <= seen.date || !covers(*later, place)) continue;
      const auto found = later->found.find(name);
      const bool stillThere = found != later->found.end() &&
                              std::any_of(found->second.begin(), found->second.end(),
                                          [&](const Sighting& sighting) { return sighting.path == place; });
      // A later scan that covers the place without listing it shows the folder was gone before the
      // arrival. Seen on day 3, absent on day 5 and trashed on day 7 gives no origin.
      if (!stillThere) return std::nullopt;
    }
  }
  return EarlierRemoval::One{std::string(place), seen.date, seen.bytes};
}

}  // namespace TrashKit::EarlierRemovals
