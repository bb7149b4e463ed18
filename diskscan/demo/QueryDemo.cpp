// Reads searches typed in plain English, prints what each was understood to ask for and
// what a search of a scanned folder finds for it. The demo's window on the query parser
// and the tree search.
//
//   KelvraQueryDemo <folder> <query>...
//
// The parsed search becomes a FileQuery here, as an application would make it: name
// words, size bounds, sort, and the age's date bounds. Nothing in the libraries tells one
// kind of file from another, so the demo stands in for the application with a short list
// of the name extensions each kind takes ("pdfs" are names ending in .pdf), and says
// which it searched for. A source is shown but not tested: nothing in the system knows
// where a file came from.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "diskscan/ByteFormat.h"
#include "diskscan/DiskScanError.h"
#include "diskscan/DiskScanner.h"
#include "diskscan/FileSearch.h"
#include "diskscan/ModificationDates.h"
#include "diskscan/SearchQueryParser.h"
#include "platform/Date.h"

namespace {

using namespace DiskScanKit;

// The name extensions that stand for a kind, as the application would choose them; empty
// for files and folders of any name.
std::vector<std::string> extensions(SearchKind kind) {
  switch (kind) {
    case SearchKind::files:
    case SearchKind::folders: return {};
    case SearchKind::documents: return {".pdf", ".txt", ".rtf", ".doc", ".docx", ".pages", ".odt", ".md"};
    case SearchKind::pdfs: return {".pdf"};
    case SearchKind::images: return {".jpg", ".jpeg", ".png", ".heic", ".gif", ".tiff", ".webp"};
    case SearchKind::screenshots: return {".png"};
    case SearchKind::videos: return {".mov", ".mp4", ".m4v", ".avi", ".mkv"};
    case SearchKind::screenRecordings: return {".mov"};
    case SearchKind::audio: return {".mp3", ".m4a", ".aac", ".wav", ".aiff", ".flac"};
    case SearchKind::archives: return {".zip", ".tar", ".gz", ".tgz", ".bz2", ".xz", ".7z", ".rar"};
    case SearchKind::zips: return {".zip"};
    case SearchKind::diskImages: return {".dmg", ".iso", ".sparseimage"};
    case SearchKind::dmgs: return {".dmg"};
    case SearchKind::installers: return {".pkg", ".mpkg", ".dmg"};
    case SearchKind::pkgs: return {".pkg"};
    case SearchKind::applications: return {".app"};
  }
  return {};
}

// Applications are bundles, which are folders; every other kind but folders is a file.
FileQuery::Kind queryKind(SearchKind kind) {
  switch (kind) {
    case SearchKind::folders:
    case SearchKind::applications: return FileQuery::Kind::foldersOnly;
    default: return FileQuery::Kind::filesOnly;
  }
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

FileQuery fileQuery(const ParsedSearch& parsed, Platform::Date now, const Platform::Calendar& calendar) {
  FileQuery query;
  query.text = parsed.nameText();
  query.minimumBytes = parsed.minimumBytes.value_or(0);
  query.maximumBytes = parsed.maximumBytes;
  if (parsed.kind) {
    query.kind = queryKind(*parsed.kind);
    // The search reads a word that starts with "." as an extension, and takes a name
    // that ends with any one of them.
    const std::string kindExtensions = joined(extensions(*parsed.kind));
    if (!kindExtensions.empty()) query.text += (query.text.empty() ? "" : " ") + kindExtensions;
  }
  // Without a sort word the matches are listed by name, which reads best for a short list.
  query.sort = parsed.sort.value_or(FileQuery::Sort::nameAscending);
  if (parsed.age) query.modified = parsed.age->bounds(now, calendar);
  return query;
}

std::string dateText(const std::optional<Platform::Date>& date) { return date ? date->iso8601() : "open"; }

std::string countText(std::int64_t count, AgeUnit unit) {
  std::string name(rawValue(unit));
  if (count == 1) name.pop_back();
  return std::to_string(count) + " " + name;
}

const char* const monthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                  "July",    "August",   "September", "October", "November", "December"};

std::string periodText(const SearchPeriod& period) {
  using Case = SearchPeriod::Case;
  switch (period.kind()) {
    case Case::today: return "today";
    case Case::yesterday: return "yesterday";
    case Case::thisWeek: return "this week";
    case Case::lastWeek: return "last week";
    case Case::thisMonth: return "this month";
    case Case::lastMonth: return "last month";
    case Case::thisYear: return "this year";
    case Case::lastYear: return "last year";
    case Case::month: {
      // Numbers outside 1 to 12 roll over in the calendar; the demo shows them as read.
      const std::int64_t month = period.value();
      std::string text = month >= 1 && month <= 12 ? monthNames[month - 1] : "month " + std::to_string(month);
      if (period.yearOfMonth()) text += " " + std::to_string(*period.yearOfMonth());
      return text;
    }
    case Case::year: return std::to_string(period.value());
    case Case::ago: {
      // The whole unit that holds the moment: "the week of 2 weeks ago".
      std::string unit(rawValue(period.unit()));
      unit.pop_back();
      return "the " + unit + " of " + countText(period.value(), period.unit()) + " ago";
    }
  }
  return "";
}

// The age in words, as the query said it: "older than 1 year", "during last week".
std::string ageText(const SearchAge& age) {
  using Case = SearchAge::Case;
  switch (age.kind()) {
    case Case::olderThan: return "older than " + countText(age.count(), age.unit());
    case Case::within: return "within " + countText(age.count(), age.unit());
    case Case::during: return "during " + periodText(age.period());
    case Case::before: return "before " + periodText(age.period());
    case Case::since: return "since " + periodText(age.period());
    case Case::after: return "after " + periodText(age.period());
    case Case::notAfter: return "not after " + periodText(age.period());
    case Case::between: return "between " + periodText(age.period()) + " and " + periodText(age.secondPeriod());
    case Case::both: return ageText(age.firstAge()) + ", and " + ageText(age.secondAge());
  }
  return "";
}

std::string searchedAs(SearchKind kind) {
  const std::string kindExtensions = joined(extensions(kind));
  const char* items = queryKind(kind) == FileQuery::Kind::foldersOnly ? "folders" : "files";
  if (kindExtensions.empty()) return std::string(items) + " of any name";
  return std::string(items) + " whose names end in " + kindExtensions;
}

void printParsed(const ParsedSearch& parsed, Platform::Date now, const Platform::Calendar& calendar) {
  if (parsed.kind)
    std::printf("  kind:       %s (searched as %s)\n", std::string(rawValue(*parsed.kind)).c_str(),
                searchedAs(*parsed.kind).c_str());
  if (parsed.minimumBytes)
    std::printf("  at least:   %s (%lld bytes)\n", ByteFormat::string(*parsed.minimumBytes).c_str(),
                static_cast<long long>(*parsed.minimumBytes));
  if (parsed.maximumBytes)
    std::printf("  at most:    %s (%lld bytes)\n", ByteFormat::string(*parsed.maximumBytes).c_str(),
                static_cast<long long>(*parsed.maximumBytes));
  if (parsed.age) {
    const DateBounds bounds = parsed.age->bounds(now, calendar);
    std::printf("  age:        %s\n", ageText(*parsed.age).c_str());
    std::printf("              modified from %s, before %s\n", dateText(bounds.from).c_str(),
                dateText(bounds.before).c_str());
  }
  if (parsed.sort) std::printf("  sort:       %s\n", std::string(rawValue(*parsed.sort)).c_str());
  if (parsed.source) std::printf("  source:     %s (not tested by the demo)\n", parsed.source->c_str());
  if (parsed.placeInName) std::printf("  place read as name: %s\n", parsed.placeInName->source.c_str());
  if (!parsed.nameWords.empty()) std::printf("  name words: %s\n", parsed.nameText().c_str());
  if (parsed.truncated) std::printf("  (cut: only the start of the query was read)\n");
  std::printf("  parts:\n");
  for (const ParsedPart& part : parsed.parts)
    std::printf("    %-12s \"%s\"\n", std::string(rawValue(part.role)).c_str(), part.text.c_str());
}

void printFound(const SearchResults& results) {
  std::printf("  found %lld, %s in all\n", static_cast<long long>(results.totalMatched),
              ByteFormat::string(results.totalBytes).c_str());
  for (const FileNode::Ptr& node : results.matches) {
    const std::string path = node->path();
    std::printf("    %s  %s  modified %s\n", ByteFormat::padded(node->totalBytes(), 8).c_str(),
                path.c_str(), dateText(ModificationDates::readDisk(path)).c_str());
  }
  if (results.truncated) std::printf("    ...\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <folder> <query>...\n", argv[0]);
    return 2;
  }
  ScanResult scan;
  try {
    // A node per file (threshold 0): the search lists files one by one.
    scan = DiskScanner().scan(argv[1], ScanOptions({.fileNodeThreshold = 0, .skippedPaths = {}, .skippedNames = {}, .progressInterval = 1}));
  } catch (const DiskScanError& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  const Platform::Date now = Platform::wallNow();
  const Platform::Calendar calendar;  // Gregorian, UTC
  const SearchQueryParser parser(now, calendar);
  for (int i = 2; i < argc; ++i) {
    const ParsedSearch parsed = parser.parse(argv[i]);
    std::printf("\n\"%s\"\n", argv[i]);
    printParsed(parsed, now, parser.calendar);
    const FileQuery query = fileQuery(parsed, now, parser.calendar);
    if (query.isEmpty()) {
      std::printf("  no condition to search for\n");
      continue;
    }
    printFound(FileSearch::run(query, *scan.root, 10));
  }
  return 0;
}
