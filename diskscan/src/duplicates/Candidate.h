#pragma once
// One distinct file of a duplicate search, as one lstat saw it, and the guarded reading
// of it: every read is of the very file that was measured, never waits on a device or
// follows a link swapped in meanwhile, and notices a file that changed. Failures are
// values: a system error number, or 0 for a file that is no longer the measured one.
#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "duplicates/FolderCursor.h"
#include "diskscan/BlockSharing.h"
#include "platform/FileDescriptor.h"
#include "platform/PageCache.h"
#include "platform/Result.h"

struct evp_md_ctx_st;
struct evp_md_st;

namespace DiskScanKit {

struct Candidate {
  /// The first path met for this file: a view of the caller's text (a search's list of
  /// paths, a rechecked report), which outlives the candidate; it views the whole of a
  /// std::string, so `path.data()` ends with its NUL.
  std::string_view path;
  std::vector<std::string> otherNames;  ///< further hard-link names, added later
  std::int64_t size = 0;
  std::int64_t allocated = 0;
  std::int32_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t linkCount = 1;
  timespec modified{};
  std::int64_t changeTime = 0;  ///< nanoseconds since 1970
  BlockSharing sharing;         ///< filled later

  static Candidate from(const std::string& path, const struct stat& info);
  static Candidate from(std::string&&, const struct stat&) = delete;  // the path must outlive it
};

using Digest = std::array<unsigned char, 32>;

/// A SHA-256 context of one worker, reused from file to file.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  /// Starts a digest; called before every file.
  void reset();
  void update(const unsigned char* bytes, std::size_t length);
  Digest finish();

 private:
  evp_md_st* algorithm_;  // fetched once: a fetch per file takes a process-wide lock
  evp_md_ctx_st* context_;
};

/// A read-only descriptor of a candidate, open only once it is known to be that file.
class OpenFile {
 public:
  /// Opens the candidate's path without following a link or waiting on a special file,
  /// and checks that it is still the measured regular file (device, inode, size and
  /// modification time). The open file; absent when another file is there now (so
  /// `error()` is 0 for it, as for every failure number here); or the errno of open or
  /// fstat. With `bypassCache`, the file is read as one read once, and `dropCached` gives
  /// back the pages of a range read that were not cached when it was opened (others'
  /// cached pages stay). A `cursor` spares the walk of the path when files are opened
  /// folder by folder.
  static Platform::Result<std::optional<OpenFile>> open(const Candidate& candidate, bool bypassCache,
                                                        FolderCursor* cursor = nullptr);

  int fd() const { return fd_.get(); }
  /// The size the candidate was measured with.
  std::int64_t size() const { return size_; }
  /// Gives back the cached pages of a range already read, when opened to bypass the cache.
  void dropCached(std::int64_t offset, std::int64_t length) const;

  /// Whether the open file still has the size and the modification and change times it
  /// was measured with (one fstat); the errno when fstat fails. A write in place moves
  /// the times even when it keeps the size.
  Platform::Result<bool> isAsMeasured() const;

  /// The 64 lowercase hexadecimal digits of a digest.
  static std::string hex(const Digest& digest);

 private:
  OpenFile(Platform::FileDescriptor fd, bool bypassCache, const Candidate& measured)
      : fd_(std::move(fd)), bypassCache_(bypassCache), size_(measured.size), modified_(measured.modified),
        changeTime_(measured.changeTime) {}
  Platform::FileDescriptor fd_;
  bool bypassCache_ = false;
  std::int64_t size_;
  timespec modified_;
  std::int64_t changeTime_;
  Platform::PageCache::Residency residency_;  // with bypassCache_: what was cached at opening
};

/// Stage two's digest of one candidate.
struct SampleResult {
  struct Sample {
    Digest digest;  ///< of the head and the tail, sampleBytes each
  };
  struct Whole {
    Digest digest;  ///< of the whole small file
  };
  struct Failed {
    int failure = 0;
  };
  std::variant<Sample, Whole, Failed> value;
};

/// The sample of `candidate`: the head and tail of `sampleBytes` each when it is larger
/// than twice that, else the digest of the whole file. `buffer` (at least `sampleBytes`)
/// is the caller's; `read` is told of the bytes read as they are read.
SampleResult readSample(const Candidate& candidate, std::int64_t sampleBytes, std::span<unsigned char> buffer,
                        Sha256& sha, const std::function<void(std::int64_t bytes)>& read,
                        FolderCursor* cursor = nullptr);

/// The digest of a whole open file, read from its start in buffer-sized chunks; after
/// each chunk `step` is told its length and answers whether to stop. Fails with 0 when
/// the file ends before or runs past its measured size, or when it changed while it was
/// read (its bytes may then mix old and new contents and match a file it never equalled).
struct WholeDigest {
  struct Stopped {};
  std::variant<Digest, int, Stopped> value;  ///< the digest, a failure number, or stopped
};
WholeDigest digestWhole(const OpenFile& file, std::span<unsigned char> buffer, Sha256& sha,
                        const std::function<bool(std::int64_t bytes)>& step);

}  // namespace DiskScanKit
