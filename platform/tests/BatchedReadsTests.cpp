#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/BatchedReads.h"
#include "platform/FileDescriptor.h"
#include "testsupport/Scratch.h"

namespace {
using Platform::BatchedReads;

constexpr int flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;

void writeText(const std::string& path, const std::string& text) {
  Platform::FileDescriptor fd(::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Through io_uring and through plain calls alike: each file's bytes or its open's or
// read's errno, in the order queued, over batches that follow one another (a failed
// open leaves its slot to the next batch), and nothing waits on a pipe. A folder gives
// EISDIR; a pipe with no writer refuses a positioned read (plain) or ends at once
// (io_uring).
TEST(BatchedReads, ReadsEachFileOrTellsItsError) {
  Testing::ScratchFolder scratch;
  writeText(scratch / "text", "some text");
  writeText(scratch / "empty", "");
  writeText(scratch / "long", std::string(100, 'l'));
  ASSERT_EQ(::symlink("text", (scratch / "link").c_str()), 0);
  ASSERT_EQ(::mkdir((scratch / "folder").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((scratch / "pipe").c_str(), 0644), 0);
  Platform::FileDescriptor folder(::open(scratch.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct Case {
    const char* name;
    std::size_t length;
    std::vector<std::int64_t> results;  // any of these
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"text", 20, {9}, "some text"},
      {"missing", 20, {-ENOENT}, ""},
      {"empty", 20, {0}, ""},
      {"long", 10, {10}, std::string(10, 'l')},
      {"link", 20, {-ELOOP}, ""},
      {"folder", 20, {-EISDIR}, ""},
      {"pipe", 20, {-ESPIPE, 0}, ""},
      {"text", 4, {4}, "some"},
  };
  for (const bool plain : {true, false}) {
    BatchedReads reads(4, 4 * 20, plain);
    if (!plain && !reads.batched()) GTEST_SKIP() << "io_uring is refused here";
    for (int round = 0; round < 3; ++round) {
      for (std::size_t from = 0; from < cases.size(); from += reads.capacity()) {
        std::size_t queued = 0;
        for (std::size_t k = from; k < std::min(cases.size(), from + reads.capacity()); ++k, ++queued)
          ASSERT_TRUE(reads.add(folder.get(), cases[k].name, flags, cases[k].length));
        reads.run();
        EXPECT_EQ(reads.size(), 0u);
        for (std::size_t j = 0; j < queued; ++j) {
          const Case& c = cases[from + j];
          SCOPED_TRACE(std::string(c.name) + (plain ? ", plain calls" : ", io_uring"));
          EXPECT_NE(std::find(c.results.begin(), c.results.end(), reads.result(j)), c.results.end()) << "result " << reads.result(j);
          EXPECT_EQ(std::string(reads.data(j).begin(), reads.data(j).end()), c.bytes);
        }
      }
    }
    EXPECT_EQ(reads.batched(), !plain) << "no failure gave the ring up";
  }
}

// A batch takes files while it has room for them: `capacity` files, `bytes` in all.
TEST(BatchedReads, TakesFilesWhileItHasRoom) {
  BatchedReads reads(3, 10, true);
  EXPECT_TRUE(reads.add(AT_FDCWD, "a", flags, 6));
  EXPECT_FALSE(reads.add(AT_FDCWD, "b", flags, 5)) << "11 bytes";
  EXPECT_TRUE(reads.add(AT_FDCWD, "b", flags, 4));
  EXPECT_FALSE(reads.add(AT_FDCWD, "c", flags, 1)) << "no byte left";
  reads.run();
  EXPECT_TRUE(reads.add(AT_FDCWD, "a", flags, 1));
  EXPECT_TRUE(reads.add(AT_FDCWD, "b", flags, 1));
  EXPECT_TRUE(reads.add(AT_FDCWD, "c", flags, 1));
  EXPECT_FALSE(reads.add(AT_FDCWD, "d", flags, 1)) << "three files";
}

}  // namespace
