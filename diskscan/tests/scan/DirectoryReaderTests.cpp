/*
 * Exercises the folder reader at its edges: paths longer than PATH_MAX, failing opens, buffers too
 * large or too small, and entries whose names are not kept. `openLong` answers with a descriptor,
 * or an invalid one and errno, while the constructor throws a `DirectoryReaderError` and `read`
 * returns a count, 0 at the end or -1. Leaks are found by counting the process's open descriptors
 * before and after a call, so such a count must be taken before the call under test.
 */
#include "diskscan/DirectoryReader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "ScanTestSupport.h"
#include "testsupport/Scratch.h"

#ifndef __has_feature
// Compilers without this operator would stop at the sanitizer check further down, since the
// preprocessor cannot parse an undefined name followed by parentheses.
#define __has_feature(x) 0
#endif

namespace {

using ScanTests::makeDeepChain;
using ScanTests::removeContents;
using DiskScanKit::DirectoryReader;
using DiskScanKit::DirectoryReaderError;

// The iterator's own descriptor for /proc/self/fd is part of the count. It is there in each call
// and cancels out, so compare two results and don't rely on one alone.
int openDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

std::map<std::string, DirectoryReader::Entry> readAll(DirectoryReader& reader) {
  std::map<std::string, DirectoryReader::Entry> entries;
  int unnamed = 0;
  for (;;) {
    const long n = reader.read([&](const DirectoryReader::Entry& entry) {
      // Without a retained name, entries would share the empty key and overwrite one another; the
      // running number keeps them apart, and it continues across reads.
      entries[entry.name.empty() ? "<unnamed " + std::to_string(unnamed++) + ">" : std::string(entry.name)] = entry;
    });
    EXPECT_GE(n, 0);
    // Zero is the end and a negative value a failure, already reported above. Going on after a
    // failure could loop forever.
    if (n <= 0) break;
  }
  return entries;
}

using LongPaths = ScanTests::DeepScratch;

TEST_F(LongPaths, OpenLongWalksBeyondThePathLimit) {
  const std::string deep = makeDeepChain(scratch.path(), 60, 99);
  ASSERT_GT(deep.size(), static_cast<std::size_t>(PATH_MAX));
  ASSERT_LT(::open(deep.c_str(), O_RDONLY | O_DIRECTORY), 0);
  ASSERT_EQ(errno, ENAMETOOLONG);

  // The checks above prove the premise: a plain open refuses this path, so success below has to
  // come from walking it in pieces.
  const int before = openDescriptors();
  {
    const Platform::FileDescriptor fd = DirectoryReader::openLong(deep + "//");
    ASSERT_TRUE(fd.valid());
    EXPECT_EQ(openDescriptors(), before + 1) << "only the final descriptor stays open";
    // Asked relative to the descriptor, because the full path is too long for the system; finding
    // the file shows that the walk ended in the deepest folder.
    EXPECT_EQ(::faccessat(fd.get(), "leaf-file", F_OK, 0), 0);
  }

  // The reader falls back to the walk by itself.
  DirectoryReader reader(deep, 4096, true);
  EXPECT_EQ(reader.path(), deep);
  const auto entries = readAll(reader);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.begin()->first, "leaf-file");
}

TEST_F(LongPaths, OpenLongReportsTheFailingOpen) {
  const std::string deep = makeDeepChain(scratch.path(), 60, 99);
  const int before = openDescriptors();
  // Cleared so that a value left by an earlier call cannot pass for the one expected. It is
  // checked before `openDescriptors`, whose own system calls may change it.
  errno = 0;
  EXPECT_FALSE(DirectoryReader::openLong(deep + "/missing/more").valid());
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(openDescriptors(), before) << "every descriptor of the walk is closed";

  // A first component longer than the limit starts from "/" and fails in openat.
  errno = 0;
  EXPECT_FALSE(DirectoryReader::openLong("/" + std::string(PATH_MAX + 10, 'x') + "/y").valid());
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(openDescriptors(), before);
}

TEST(DirectoryReader, ShortPathsOpenInOneStepWithComponentsTidied) {
  Testing::ScratchFolder scratch;
  scratch.write("a/b/file");
  const Platform::FileDescriptor fd = DirectoryReader::openLong(scratch.path() + "//a/./b/");
  ASSERT_TRUE(fd.valid());
  EXPECT_EQ(::faccessat(fd.get(), "file", F_OK, 0), 0);
}

TEST(DirectoryReader, OpenFailuresCarryPathAndCode) {
  Testing::ScratchFolder scratch;
  const std::string file = scratch.write("plain");
  struct Case {
    std::string path;
    int code;
  };
  for (const Case& c : {Case{file, ENOTDIR}, Case{scratch / "missing", ENOENT}}) {
    try {
      DirectoryReader reader(c.path, 4096, false);
      // Without this, a constructor that does not throw would let the test pass.
      ADD_FAILURE() << "opened " << c.path;
    } catch (const DirectoryReaderError& error) {
      EXPECT_EQ(error.kind(), DirectoryReaderError::Case::open);
      EXPECT_EQ(error.path(), c.path);
      EXPECT_EQ(error.code(), c.code);
    }
  }
}

TEST(DirectoryReader, BufferBeyondMemoryIsAnOpenErrorWithNothingLeftOpen) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || __has_feature(address_sanitizer) || \
    __has_feature(thread_sanitizer)
  GTEST_SKIP() << "sanitizers end the process on an allocation this large";
#endif
  Testing::ScratchFolder scratch;
  const int before = openDescriptors();
  try {
    // A destructor does not run for an object whose constructor throws, so a folder opened before
    // the allocation fails has to be closed some other way.
    DirectoryReader reader(scratch.path(), std::int64_t{1} << 50, false);
    ADD_FAILURE() << "a buffer of a petabyte";
  } catch (const DirectoryReaderError& error) {
    EXPECT_EQ(error.kind(), DirectoryReaderError::Case::open);
    EXPECT_EQ(error.code(), ENOMEM);
  }
  EXPECT_EQ(openDescriptors(), before);
}

TEST(DirectoryReader, FileNamesOnlyWhenRetained) {
  Testing::ScratchFolder scratch;
  scratch.write("one", "1");
  scratch.write("two", "2");
  scratch.folder("sub");
  {
    DirectoryReader reader(scratch.path(), 4096, false);
    const auto entries = readAll(reader);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries.count("sub"), 1u) << "folder names are always read";
    // The two files may be listed in either order, so the test asks for both numbers and not for
    // which file got which.
    EXPECT_EQ(entries.count("<unnamed 0>") + entries.count("<unnamed 1>"), 2u);
  }
  DirectoryReader reader(scratch.path(), 4096, true);
  const auto entries = readAll(reader);
  EXPECT_EQ(entries.count("one") + entries.count("two") + entries.count("sub"), 3u);
}

TEST(DirectoryReader, SmallBufferTakesSeveralReadsAndTinyOneFails) {
  Testing::ScratchFolder scratch;
  for (int i = 0; i < 200; ++i) scratch.write("file-with-a-longish-name-" + std::to_string(i));
  DirectoryReader reader(scratch.path(), 1024, true);
  int reads = 0;
  std::size_t seen = 0;
  for (long n; (n = reader.read([&](const auto&) { ++seen; })) > 0;) ++reads;
  EXPECT_EQ(seen, 200u);
  // The names alone take 5490 bytes (10 of 26, 90 of 27 and 100 of 28), so 1024 bytes at a time
  // needs at least six reads.
  EXPECT_GT(reads, 5);

  // Eight bytes cannot hold one entry. The failure must be -1, since 0 would look like an empty
  // folder.
  DirectoryReader tiny(scratch.path(), 8, true);
  EXPECT_EQ(tiny.read([](const auto&) {}), -1);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
