#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>


#include "duplicates/Candidate.h"
#include "ScanTestSupport.h"
#include "SharingTestSupport.h"

namespace {
using namespace DiskScanKit;

constexpr std::int64_t S = 4096;

Candidate measure(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return Candidate::from(info);
}

// Opens `path` as the candidate `measured`.
Platform::Result<std::optional<OpenFile>> openAs(const Candidate& measured, const std::string& path, bool bypassCache) {
  return OpenFile::open(measured, AT_FDCWD, path.c_str(), bypassCache);
}

std::string sha256sum(const std::string& path) {
  return ScanTests::commandOutput("sha256sum '" + path + "'").substr(0, 64);
}

void writeText(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

SampleResult sample(const std::string& path, std::int64_t* bytesRead = nullptr) {
  std::vector<unsigned char> buffer(S);
  Sha256 sha;
  return readSample(measure(path), AT_FDCWD, path.c_str(), S, buffer, sha, [&](std::int64_t n) {
    if (bytesRead) *bytesRead += n;
  });
}

TEST(Candidate, SampleOrWholeAtTheTwiceTheSampleBoundary) {
  Testing::ScratchFolder scratch;
  std::string data(2 * S + 1, 'x');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
  writeText(scratch / "exact", data.substr(0, 2 * S));
  writeText(scratch / "larger", data);
  std::string middle = data;
  middle[S] = '#';  // in neither the head nor the tail
  writeText(scratch / "middle", middle);

  std::int64_t read = 0;
  const SampleResult exact = sample(scratch / "exact", &read);
  ASSERT_TRUE(std::holds_alternative<SampleResult::Whole>(exact.value));
  EXPECT_EQ(OpenFile::hex(std::get<SampleResult::Whole>(exact.value).digest), sha256sum(scratch / "exact"));
  EXPECT_EQ(read, 2 * S);

  read = 0;
  const SampleResult larger = sample(scratch / "larger", &read), other = sample(scratch / "middle");
  ASSERT_TRUE(std::holds_alternative<SampleResult::Sample>(larger.value));
  ASSERT_TRUE(std::holds_alternative<SampleResult::Sample>(other.value));
  EXPECT_EQ(std::get<SampleResult::Sample>(larger.value).digest, std::get<SampleResult::Sample>(other.value).digest);
  EXPECT_EQ(read, 2 * S);

  // The whole-file digests tell them apart, and match sha256sum.
  std::vector<unsigned char> buffer(1000);
  Sha256 sha;
  for (const char* name : {"larger", "middle"}) {
    auto file = openAs(measure(scratch / name), scratch / name, true);
    ASSERT_TRUE(file && *file) << file.errorText();
    const WholeDigest whole = digestWhole(**file, buffer, sha, {});
    EXPECT_EQ(OpenFile::hex(std::get<Digest>(whole.value)), sha256sum(scratch / name)) << name;
  }
}

TEST(Candidate, HexadecimalForm) {
  Digest digest{};
  digest[0] = 0x0a;
  digest[31] = 0xff;
  const std::string hex = OpenFile::hex(digest);
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.substr(0, 2), "0a");
  EXPECT_EQ(hex.substr(62), "ff");
}

TEST(Candidate, OpeningOnlyTheFileThatWasMeasured) {
  Testing::ScratchFolder scratch;
  const auto fresh = [&](const std::string& name) {
    ::unlink((scratch / name).c_str());  // what the case before left there
    ::rmdir((scratch / name).c_str());
    writeText(scratch / name, "contents");
    return measure(scratch / name);
  };
  struct Case {
    const char* what;
    const char* name;
    std::function<Candidate(const std::string& path)> make;
    int failure;
  };
  const std::vector<Case> cases = {
      {"modified by a nanosecond", "touched", [&](const std::string& path) {
         const Candidate c = fresh("touched");
         const timespec times[2] = {c.modified(), {c.modified().tv_sec, (c.modified().tv_nsec + 1) % 1'000'000'000}};
         ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
         return c;
       }, 0},
      {"replaced by a link", "linked", [&](const std::string& path) {
         const Candidate c = fresh("linked");
         ::unlink(path.c_str());
         ::symlink("elsewhere", path.c_str());
         return c;
       }, ELOOP},
      {"resized", "resized", [&](const std::string& path) {
         const Candidate c = fresh("resized");
         ::truncate(path.c_str(), 3);
         return c;
       }, 0},
      {"a named pipe in its place", "pipe", [&](const std::string& path) {
         const Candidate c = fresh("pipe");
         ::unlink(path.c_str());
         ::mkfifo(path.c_str(), 0644);
         return c;
       }, 0},
      {"a character device in its place", "device", [&](const std::string& path) {
         const Candidate c = fresh("device");
         ::unlink(path.c_str());
         ::mknod(path.c_str(), S_IFCHR | 0600, ::makedev(1, 3));  // as /dev/null
         return c;
       }, 0},
      {"a folder in its place", "folder", [&](const std::string& path) {
         const Candidate c = fresh("folder");
         ::unlink(path.c_str());
         ::mkdir(path.c_str(), 0700);
         return c;
       }, 0},
      {"removed", "removed", [&](const std::string& path) {
         const Candidate c = fresh("removed");
         ::unlink(path.c_str());
         return c;
       }, ENOENT},
  };
  // Opened to be checked at once, and opened to be digested whole, checked once read.
  for (const bool digested : {false, true}) {
    for (const Case& c : cases) {
      const std::string path = scratch / c.name;
      const Candidate measured = c.make(path);
      if (!digested) {
        const auto file = openAs(measured, path, false);
        EXPECT_FALSE(file && *file) << c.what;
        EXPECT_EQ(file.error(), c.failure) << c.what;
        continue;
      }
      auto file = OpenFile::openToDigest(measured, AT_FDCWD, path.c_str(), false);
      int failure = file.error();
      if (file && *file) {
        std::vector<unsigned char> buffer(64);
        Sha256 sha;
        const WholeDigest whole = digestWhole(**file, buffer, sha, {});
        ASSERT_TRUE(std::holds_alternative<int>(whole.value)) << c.what;
        failure = std::get<int>(whole.value);
      }
      EXPECT_EQ(failure, c.failure) << c.what << ", digested";
    }
  }
}

TEST(Candidate, AFileThatChangesWhileItIsRead) {
  Testing::ScratchFolder scratch;
  std::vector<unsigned char> buffer(7);
  Sha256 sha;
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
  };
  for (const Case& c : {Case{"grows", [](const std::string& p) {
                               const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND);
                               ::write(fd, "more", 4);
                               ::close(fd);
                             }},
                        Case{"shrinks", [](const std::string& p) { ::truncate(p.c_str(), 5); }}}) {
    // Read in chunks, in one read of exactly its size, and in one read with room to spare.
    for (const std::size_t room : {std::size_t{7}, std::size_t{20}, std::size_t{64}}) {
      writeText(scratch / "file", "twenty bytes of text");
      auto file = openAs(measure(scratch / "file"), scratch / "file", false);
      ASSERT_TRUE(file && *file);
      c.change(scratch / "file");
      std::vector<unsigned char> roomy(room);
      const WholeDigest whole = digestWhole(**file, roomy, sha, {});
      ASSERT_TRUE(std::holds_alternative<int>(whole.value)) << c.what << " " << room;
      EXPECT_EQ(std::get<int>(whole.value), 0) << c.what << " " << room;
    }
  }
  // A step that asks to stop ends the digest after the first chunk.
  writeText(scratch / "file", "twenty bytes of text");
  auto file = openAs(measure(scratch / "file"), scratch / "file", false);
  ASSERT_TRUE(file && *file);
  int chunks = 0;
  const WholeDigest stopped = digestWhole(**file, buffer, sha, [&](std::int64_t) { return ++chunks == 1; });
  EXPECT_TRUE(std::holds_alternative<WholeDigest::Stopped>(stopped.value));
  EXPECT_EQ(chunks, 1);
}

// A file rewritten in place, same size, after its first chunk was read: behind the read
// (the digest is of bytes the file no longer holds) or ahead of it (the digest mixes old
// and new bytes, which no file ever held). The file's times say it changed: the read
// fails as one of a file that is no longer the measured one. Its times are set in the
// past first, so that the rewrite moves them whatever the clock's granularity. (A small
// file's sample is read unchecked: the finder reads again, so, what its sample matched.)
TEST(Candidate, AFileRewrittenInPlaceWhileItIsRead) {
  Testing::ScratchFolder scratch;
  const std::string path = scratch / "file";
  Sha256 sha;
  for (const off_t at : {off_t{0}, off_t{14}}) {
    SCOPED_TRACE("at " + std::to_string(at));
    writeText(path, "twenty bytes of text");
    const timespec past[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
    const Candidate measured = measure(path);
    bool rewritten = false;
    auto file = openAs(measured, path, false);
    ASSERT_TRUE(file && *file);
    std::vector<unsigned char> buffer(7);
    const WholeDigest whole = digestWhole(**file, buffer, sha, [&](std::int64_t) {
      if (!rewritten) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        rewritten = fd >= 0 && ::pwrite(fd, "TEXT", 4, at) == 4;
        ::close(fd);
      }
      return false;
    });
    EXPECT_TRUE(rewritten);
    ASSERT_TRUE(std::holds_alternative<int>(whole.value));
    EXPECT_EQ(std::get<int>(whole.value), 0);
  }
}

}  // namespace
