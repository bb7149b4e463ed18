#pragma once
// One distinct file of a duplicate search, as one lstat saw it, and the guarded reading
// of it: every read whose digest may group a file is of the very file that was measured,
// never waits on a device or follows a link swapped in meanwhile, and notices a file that
// changed (a small file's sample, which only proposes it, is read unchecked). Failures are
// values: a system error number, or 0 for a file that is no longer the measured one.
#include <fcntl.h>
#include <nettle/sha2.h>
#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "diskscan/BlockSharing.h"
#include "diskscan/ScannedFiles.h"
#include "platform/FileDescriptor.h"
#include "platform/PageCache.h"
#include "platform/Result.h"


namespace DiskScanKit {

/// One distinct file of a run, as one status read saw it (an lstat, or the scan's):
/// 48 bytes, for a run keeps one for every file it measures. Where the file is (its
/// `place`) the run's CandidatePlaces tells; its other names, and what only a report
/// needs (allocated bytes, links, block sharing), the run keeps aside for the few files
/// that have them or are reported.
using Candidate = ScannedFile;

using Digest = std::array<unsigned char, 32>;

/// A SHA-256 context of one worker, reused from file to file.
class Sha256 {
 public:
  Sha256() { reset(); }

  /// Starts a digest; called before every file.
  void reset();
  void update(const unsigned char* bytes, std::size_t length);
  Digest finish();

 private:
  sha256_ctx state_;
};

/// A read-only descriptor of a candidate, read only as that file.
class OpenFile {
 public:
  /// How a candidate is opened: read-only, without following a link, waiting on a special
  /// file or taking a terminal.
  static constexpr int openFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;

  /// Opens `name` relative to the descriptor `folder` (AT_FDCWD: a path) without
  /// following a link or waiting on a special file, and checks that it is still the
  /// measured regular file (device, inode, size and modification time). The open file;
  /// absent when another file is there now (so `error()` is 0 for it, as for every
  /// failure number here); or the errno of open or fstat. With `bypassCache`, the file is
  /// read as one read once, and `dropCached` gives back the pages of a range read that
  /// were not cached when it was opened (others' cached pages stay).
  static Platform::Result<std::optional<OpenFile>> open(const Candidate& candidate, int folder, const char* name,
                                                        bool bypassCache);

  /// Opens `name` as `open` does, to be digested whole (digestWhole), which checks it
  /// against its measurement once it is read. Its dirty pages are written back first
  /// (PageCache::writeBack): from then on a write through a mapping moves its times, so
  /// the check after the read sees every write made during it, and the report's times
  /// every write after. A pipe or a character device swapped in is refused there, before
  /// anything is read from it: absent, as another file.
  static Platform::Result<std::optional<OpenFile>> openToDigest(const Candidate& candidate, int folder,
                                                                const char* name, bool bypassCache);

  int fd() const { return fd_.get(); }
  /// The file's allocated bytes (st_blocks x 512) and names, as the open file has them:
  /// known once it was checked (when opened by `open`, or by `isAsMeasured`).
  std::int64_t allocated() const { return allocated_; }
  std::int64_t linkCount() const { return linkCount_; }
  /// The size the candidate was measured with.
  std::int64_t size() const { return measured_.size; }
  /// Gives back the cached pages of a range already read, when opened to bypass the cache.
  void dropCached(std::int64_t offset, std::int64_t length) const;

  /// Whether the open file is still the measured regular file (device and inode) with
  /// the size and the modification and change times it was measured with (one fstat,
  /// which also tells its allocated bytes and names); the errno when fstat fails. A write
  /// in place moves the times even when it keeps the size.
  Platform::Result<bool> isAsMeasured();

  /// The 64 lowercase hexadecimal digits of a digest.
  static std::string hex(const Digest& digest);

 private:
  OpenFile(Platform::FileDescriptor fd, bool bypassCache, const Candidate& measured)
      : fd_(std::move(fd)), bypassCache_(bypassCache), measured_(measured) {}
  Platform::FileDescriptor fd_;
  bool bypassCache_ = false;
  Candidate measured_;
  std::int64_t allocated_ = 0;
  std::int64_t linkCount_ = 1;
  Platform::PageCache::Residency residency_;  // with bypassCache_: what was cached at opening
};

/// Stage two's digest of one candidate.
struct SampleResult {
  struct Sample {
    Digest digest;  ///< of the head and the tail, sampleBytes each
  };
  struct Whole {
    Digest digest;  ///< of the bytes read of the whole small file (unchecked)
  };
  struct Failed {
    int failure = 0;
  };
  std::variant<Sample, Whole, Failed> value;
};

/// The sample of `candidate`, opened with `folder` and `name`: the head and tail of
/// `sampleBytes` each when it is larger than twice that (OpenFile::open), else the digest
/// of the whole file, read without a check that it is the measured file or unchanged: a
/// sample only proposes files to be read whole, and checked, by the finder's third stage.
/// `buffer` (at least `sampleBytes`) is the caller's; `read` is told of the bytes read as
/// they are read.
SampleResult readSample(const Candidate& candidate, int folder, const char* name, std::int64_t sampleBytes,
                        std::span<unsigned char> buffer, Sha256& sha,
                        const std::function<void(std::int64_t bytes)>& read);

/// The digest of a whole open file, read from its start in buffer-sized chunks; after
/// each chunk `step` is told its length and answers whether to stop. Fails with 0 when
/// the file ends before or runs past its measured size, or when it changed while it was
/// read (its bytes may then mix old and new contents and match a file it never equalled),
/// or when it is no longer the measured file.
struct WholeDigest {
  struct Stopped {};
  std::variant<Digest, int, Stopped> value;  ///< the digest, a failure number, or stopped
};
WholeDigest digestWhole(OpenFile& file, std::span<unsigned char> buffer, Sha256& sha,
                        const std::function<bool(std::int64_t bytes)>& step);

}  // namespace DiskScanKit
