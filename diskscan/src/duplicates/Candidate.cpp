#include "duplicates/Candidate.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Mounts.h"

namespace DiskScanKit {
namespace {

// pread until `length` bytes are in `into`: 0, an errno, or -1 for an early end.
[[nodiscard]] int readFully(int fd, unsigned char* into, std::int64_t length, std::int64_t offset) {
  std::int64_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, into + done, static_cast<std::size_t>(length - done), offset + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return -1;
    done += n;
  }
  return 0;
}

constexpr int readStopped = -2;

// Digests `fd` from its start to its end in buffer-sized chunks; after each, `chunk` is
// told its offset and length and answers whether to stop. 0 once exactly `size` bytes
// were read, -1 when the file ends before that or runs past it, readStopped, or the
// errno of a read. pread: a pipe swapped in for the file gives ESPIPE and loses nothing.
int readToEnd(int fd, std::int64_t size, std::span<unsigned char> buffer, Sha256& sha,
              const std::function<bool(std::int64_t offset, std::int64_t length)>& chunk) {
  sha.reset();
  std::int64_t done = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    if (done + n > size) return -1;
    sha.update(buffer.data(), static_cast<std::size_t>(n));
    if (chunk(done, n)) return readStopped;
    done += n;
    // A read that stopped short of the buffer at the measured size met the end: a file
    // grown meanwhile would have filled more of it. This spares most files a read.
    if (done == size && static_cast<std::size_t>(n) < buffer.size()) break;
  }
  return done == size ? 0 : -1;
}

}  // namespace

ScannedFile ScannedFile::from(const struct stat& info) {
  ScannedFile candidate;
  candidate.size = static_cast<std::int64_t>(info.st_size);
  candidate.device = Platform::Mounts::deviceNumber(info.st_dev);
  candidate.inode = static_cast<std::uint64_t>(info.st_ino);
  candidate.modifiedSeconds = static_cast<std::int64_t>(info.st_mtim.tv_sec);
  candidate.modifiedNanoseconds = static_cast<std::uint32_t>(info.st_mtim.tv_nsec);
  candidate.changeTime = static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec;
  return candidate;
}

// nettle's SHA-256 uses the processor's SHA instructions where it has them, as
// libcrypto's does, without the providers that libcrypto loads and keeps in memory first.
void Sha256::reset() { sha256_init(&state_); }
void Sha256::update(const unsigned char* bytes, std::size_t length) { sha256_update(&state_, length, bytes); }
Digest Sha256::finish() {
  Digest digest{};
  sha256_digest(&state_, digest.size(), digest.data());
  return digest;
}

namespace {

constexpr int openFlags = OpenFile::openFlags;

bool isMeasuredFile(const struct stat& info, const Candidate& candidate) {
  return S_ISREG(info.st_mode) && Platform::Mounts::deviceNumber(info.st_dev) == candidate.device &&
         static_cast<std::uint64_t>(info.st_ino) == candidate.inode &&
         static_cast<std::int64_t>(info.st_size) == candidate.size && info.st_mtim.tv_sec == candidate.modifiedSeconds &&
         info.st_mtim.tv_nsec == static_cast<long>(candidate.modifiedNanoseconds);
}

}  // namespace

Platform::Result<std::optional<OpenFile>> OpenFile::open(const Candidate& candidate, int folder, const char* name,
                                                         bool bypassCache) {
  Platform::FileDescriptor fd(::openat(folder, name, openFlags));
  if (!fd.valid()) return Platform::Failure{errno};
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return Platform::Failure{errno};
  if (!isMeasuredFile(info, candidate)) return std::optional<OpenFile>();
  // O_NONBLOCK stays set: it only kept the open from waiting on a special file, and
  // reads of a regular file ignore it, so clearing it would cost two calls per file.
  OpenFile file(std::move(fd), bypassCache, candidate);
  file.allocated_ = static_cast<std::int64_t>(info.st_blocks) * 512;
  file.linkCount_ = static_cast<std::int64_t>(info.st_nlink);
  if (bypassCache) file.residency_.noteBefore(file.fd(), candidate.size);
  return std::optional<OpenFile>(std::move(file));
}

Platform::Result<std::optional<OpenFile>> OpenFile::openToDigest(const Candidate& candidate, int folder,
                                                                 const char* name, bool bypassCache) {
  Platform::FileDescriptor fd(::openat(folder, name, openFlags));
  if (!fd.valid()) return Platform::Failure{errno};
  // The one status read comes after the read (isAsMeasured): it must see the times that
  // the writes during the read moved, and what it finds before would add nothing the
  // check after does not. Nothing is read of what writeBack refuses.
  if (const int error = Platform::PageCache::writeBack(fd.get()); error == ESPIPE)
    return std::optional<OpenFile>();
  else if (error != 0)
    return Platform::Failure{error};
  OpenFile file(std::move(fd), bypassCache, candidate);
  if (bypassCache) file.residency_.noteBefore(file.fd(), candidate.size);
  return std::optional<OpenFile>(std::move(file));
}

Platform::Result<bool> OpenFile::isAsMeasured() {
  struct stat info {};
  if (::fstat(fd_.get(), &info) != 0) return Platform::Failure{errno};
  allocated_ = static_cast<std::int64_t>(info.st_blocks) * 512;
  linkCount_ = static_cast<std::int64_t>(info.st_nlink);
  return isMeasuredFile(info, measured_) &&
         static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec == measured_.changeTime;
}

void OpenFile::dropCached(std::int64_t offset, std::int64_t length) const {
  if (bypassCache_) residency_.dropReadSince(fd_.get(), offset, length);
}

std::string OpenFile::hex(const Digest& digest) {
  static constexpr char hexDigits[] = "0123456789abcdef";
  std::string out(digest.size() * 2, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = hexDigits[digest[i] >> 4];
    out[2 * i + 1] = hexDigits[digest[i] & 0xf];
  }
  return out;
}

SampleResult readSample(const Candidate& candidate, int folder, const char* name, std::int64_t sampleBytes,
                        std::span<unsigned char> buffer, Sha256& sha,
                        const std::function<void(std::int64_t bytes)>& read) {
  sha.reset();
  if (candidate.size > 2 * sampleBytes) {
    // A sample only chooses the files read whole, which are checked then: it is taken
    // from the file as checked at its opening.
    const auto opened = OpenFile::open(candidate, folder, name, false);
    if (!opened || !*opened) return {SampleResult::Failed{opened.error()}};
    if (static_cast<std::int64_t>(buffer.size()) < sampleBytes) return {SampleResult::Failed{0}};
    for (const std::int64_t offset : {std::int64_t{0}, candidate.size - sampleBytes}) {
      const int result = readFully((*opened)->fd(), buffer.data(), sampleBytes, offset);
      if (result != 0) return {SampleResult::Failed{result < 0 ? 0 : result}};
      sha.update(buffer.data(), static_cast<std::size_t>(sampleBytes));
    }
    if (read) read(2 * sampleBytes);
    return {SampleResult::Sample{sha.finish()}};
  }
  // A small file is read whole, to its end: no stop is asked for inside a sample. Its
  // digest only proposes it for stage three, which reads it again through every check,
  // so neither its status nor its writeback is paid for here: most files match no other.
  // What another file swapped in gives only proposes it, and only by pread: a pipe or a
  // device that streams (whose reads would take what is meant for others) refuses it.
  if (buffer.empty()) return {SampleResult::Failed{0}};
  const Platform::FileDescriptor fd(::openat(folder, name, openFlags));
  if (!fd.valid()) return {SampleResult::Failed{errno}};
  const int result = readToEnd(fd.get(), candidate.size, buffer, sha, [&](std::int64_t, std::int64_t n) {
    if (read) read(n);
    return false;
  });
  if (result != 0) return {SampleResult::Failed{result < 0 ? 0 : result}};
  return {SampleResult::Whole{sha.finish()}};
}

WholeDigest digestWhole(OpenFile& file, std::span<unsigned char> buffer, Sha256& sha,
                        const std::function<bool(std::int64_t bytes)>& step) {
  const int result = readToEnd(file.fd(), file.size(), buffer, sha, [&](std::int64_t offset, std::int64_t n) {
    file.dropCached(offset, n);
    return step && step(n);
  });
  if (result == readStopped) return {WholeDigest::Stopped{}};
  if (result > 0) {
    // A folder or a device swapped in fails here: another file, not an unreadable one.
    const auto same = file.isAsMeasured();
    return {same && !*same ? 0 : result};
  }
  if (result < 0) return {0};
  // Whoever rewrote the file in place meanwhile kept its size but moved its times: the
  // bytes read may be half old, half new, and no file ever held them. Its pages were
  // written back before the read, so a write through a mapping moved them too.
  const auto unchanged = file.isAsMeasured();
  if (!unchanged) return {unchanged.error()};
  if (!*unchanged) return {0};
  return {sha.finish()};
}

}  // namespace DiskScanKit
