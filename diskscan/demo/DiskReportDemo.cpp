// Scans a folder and writes its disk report: "disk-report.html" and
// "disk-report.csv" in the given output folder (made 0700 when missing; files 0600).
// Prints the two paths (and, on standard error, why times are in UTC where the process's
// zone cannot be had). For scripts/demo.
// Usage: KelvraDiskReport FOLDER OUTPUT-FOLDER
#include <cstdio>
#include <string>

#include "diskscan/DiskScanError.h"
#include "diskscan/DiskScanner.h"
#include "diskscan/ScanReport.h"
#include "platform/FileIO.h"
#include "platform/Folders.h"
#include "platform/PathText.h"
#include "platform/System.h"

int main(int argc, char** argv) {
  using namespace DiskScanKit;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FOLDER OUTPUT-FOLDER\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1], output = argv[2];
  ScanResult result;
  try {
    // A node per file, so that the report lists files one by one.
    result = DiskScanner().scan(folder, ScanOptions({.fileNodeThreshold = 0, .progressInterval = 0.5}));
  } catch (const DiskScanError& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  const Platform::Date now = Platform::wallNow();
  if (const int error = Platform::createDirectories(output, 0700)) {
    std::fprintf(stderr, "Could not make %s: %s\n", output.c_str(), Platform::errorText(error).c_str());
    return 1;
  }
  const ScanReport::Formats formats = ScanReport::Formats::current();
  if (!formats.timeZoneNote.empty()) std::fprintf(stderr, "%s\n", formats.timeZoneNote.c_str());
  const std::pair<std::string, std::string> reports[] = {
      {Platform::PathText::appendingPathComponent(output, "disk-report.html"),
       ScanReport::html(*result.root, now, 20, std::nullopt, formats)},
      {Platform::PathText::appendingPathComponent(output, "disk-report.csv"),
       ScanReport::csv(*result.root, now, 20, formats)},
  };
  for (const auto& [path, text] : reports) {
    if (const int error = Platform::writeFileAtomically(path, text, 0600)) {
      std::fprintf(stderr, "Could not write %s: %s\n", path.c_str(), Platform::errorText(error).c_str());
      return 1;
    }
    std::printf("%s\n", path.c_str());
  }
  return 0;
}
