// Reads searches typed in plain English, prints what each was understood to ask for and
// what a search of a scanned folder finds for it. The demo's window on the query parser
// and the tree search.
//
//   KelvraQueryDemo <folder> <query>...
//
// The parsed search becomes a FileQuery here, as an application would make it: name
// words, size bounds, sort, and the age's date bounds. A kind narrows the search to
// folders for "folders" and to files for every other kind; the system has no test of
// what a file is beyond that, so "videos" finds files of any type. A source is shown but
// not tested: nothing in the system knows where a file came from.
#include <cstdio>
#include <string>
#include <vector>

#include "diskscan/ByteFormat.h"
#include "diskscan/DiskScanError.h"
#include "diskscan/DiskScanner.h"
#include "diskscan/FileSearch.h"
#include "diskscan/ModificationDates.h"
#include "diskscan/SearchAgeCoding.h"
#include "diskscan/SearchQueryParser.h"
#include "platform/Date.h"

namespace {

using namespace DiskScanKit;

FileQuery fileQuery(const ParsedSearch& parsed, Platform::Date now, const Platform::Calendar& calendar) {
  FileQuery query;
  query.text = parsed.nameText();
  query.minimumBytes = parsed.minimumBytes.value_or(0);
  query.maximumBytes = parsed.maximumBytes;
  if (parsed.kind)
    query.kind = *parsed.kind == SearchKind::folders ? FileQuery::Kind::foldersOnly : FileQuery::Kind::filesOnly;
  // Without a sort word the matches are listed by name, which reads best for a short list.
  query.sort = parsed.sort.value_or(FileQuery::Sort::nameAscending);
  if (parsed.age) query.modified = parsed.age->bounds(now, calendar);
  return query;
}

std::string dateText(const std::optional<Platform::Date>& date) { return date ? date->iso8601() : "open"; }

void printParsed(const ParsedSearch& parsed, Platform::Date now, const Platform::Calendar& calendar) {
  if (parsed.kind)
    std::printf("  kind:       %s (searched as %s)\n", std::string(rawValue(*parsed.kind)).c_str(),
                *parsed.kind == SearchKind::folders ? "folders" : "files");
  if (parsed.minimumBytes)
    std::printf("  at least:   %s (%lld bytes)\n", ByteFormat::string(*parsed.minimumBytes).c_str(),
                static_cast<long long>(*parsed.minimumBytes));
  if (parsed.maximumBytes)
    std::printf("  at most:    %s (%lld bytes)\n", ByteFormat::string(*parsed.maximumBytes).c_str(),
                static_cast<long long>(*parsed.maximumBytes));
  if (parsed.age) {
    const DateBounds bounds = parsed.age->bounds(now, calendar);
    std::printf("  age:        %s\n", encoded(*parsed.age).dump().c_str());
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
