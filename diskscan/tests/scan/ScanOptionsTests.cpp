/*
 * Checks the settings of a scan and the sentences shown when one fails. The options are built from
 * a set of named values, correct a worker count that is too low, and can yield a changed copy for
 * scanning the volume's trash. The errors are made by one function per case, and their text
 * depends on the path or the error number given.
 */
#include "diskscan/ScanOptions.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "diskscan/DiskScanError.h"
#include "platform/System.h"

namespace {

using DiskScanKit::DiskScanError;
using DiskScanKit::ScanOptions;

ScanOptions withWorkers(std::int64_t workers) {
  return ScanOptions({.workerCount = workers, .bufferSize = 65536, .skippedPaths = {}, .skippedNames = {}});
}

TEST(ScanOptions, WorkerCountIsNeverBelowOne) {
  for (std::int64_t given : {0, 1, -5}) EXPECT_EQ(withWorkers(given).workerCount, 1) << given;
  for (std::int64_t given : {2, 7, 64}) EXPECT_EQ(withWorkers(given).workerCount, given);
  // The default stays between 2 and 8, but a count given outright has no such ceiling: 64 is kept
  // above.
  EXPECT_GE(ScanOptions::defaultWorkerCount(), 2);
  EXPECT_LE(ScanOptions::defaultWorkerCount(), 8);
  EXPECT_FALSE(withWorkers(2).beforeReading);
  EXPECT_FALSE(withWorkers(2).afterReading);
}

TEST(ScanOptions, DefaultListsAndVolumeTrash) {
  EXPECT_EQ(ScanOptions::defaultSkippedPaths(),
            (ScanOptions::TextSet{"/System/Volumes/Data", "/Volumes", "/private/var/vm", "/dev", "/net", "/home",
                                  "/.vol"}));
  EXPECT_EQ(ScanOptions::defaultSkippedNames().size(), 5u);

  // Both values are set here so that the copy below can be checked for carrying them over.
  ScanOptions options({.workerCount = 4, .fileNodeThreshold = -1});
  const ScanOptions trash = options.includingVolumeTrash();
  // These are four of the five default names; .Trashes is the one taken out.
  EXPECT_EQ(trash.skippedNames, (ScanOptions::TextSet{".Spotlight-V100", ".fseventsd", ".DocumentRevisions-V100",
                                                      ".TemporaryItems"}));
  EXPECT_EQ(trash.skippedPaths, options.skippedPaths);
  EXPECT_EQ(trash.workerCount, 4);
  EXPECT_EQ(trash.fileNodeThreshold, -1);
  // Asking the copy again removes nothing further.
  EXPECT_EQ(trash.includingVolumeTrash().skippedNames, trash.skippedNames);
  EXPECT_EQ(options.skippedNames.count(".Trashes"), 1u) << "the original is unchanged";
}

TEST(DiskScanError, SentencesByCase) {
  EXPECT_EQ(DiskScanError::rootNotFound("/a/b").description(), "Nothing is at /a/b now.");
  EXPECT_EQ(DiskScanError::rootNotADirectory("/a/f").description(), "/a/f is a file, not a folder.");
  const std::string refused =
      "macOS did not let Kelvra read this folder. Some open with Full Disk Access; others belong to another account "
      "or to macOS itself.";
  // Both refusal codes lead to the sentence about permission; other codes get the general one with
  // the system's own text.
  EXPECT_EQ(DiskScanError::rootUnreadable("/a", EACCES).description(), refused);
  EXPECT_EQ(DiskScanError::rootUnreadable("/a", EPERM).description(), refused);
  EXPECT_EQ(DiskScanError::rootUnreadable("/a", ENOENT).description(),
            "This folder could not be read: " + Platform::errorText(ENOENT) + ".");
  // The expected text comes from the same function, so the check holds whatever the platform says
  // of an unknown number.
  EXPECT_EQ(DiskScanError::rootUnreadable("/a", 100000).description(),
            "This folder could not be read: " + Platform::errorText(100000) + ".");
  EXPECT_EQ(DiskScanError::rootOnlyInTheCloud("/a").description(),
            "This folder is only in the cloud, and Kelvra downloads nothing to read it.");
  const DiskScanError cancelled = DiskScanError::cancelled();
  EXPECT_EQ(cancelled.description(), "The scan stopped for a newer one.");
  EXPECT_TRUE(cancelled.path().empty());
  EXPECT_EQ(cancelled.kind(), DiskScanError::Case::cancelled);
  EXPECT_STREQ(cancelled.what(), "The scan stopped for a newer one.");
}

}  // namespace
