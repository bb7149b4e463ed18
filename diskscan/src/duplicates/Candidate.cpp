#include "duplicates/Candidate.h"

#include <fcntl.h>
#include <openssl/evp.h>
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

}  // namespace

Candidate Candidate::from(const std::string& path, const struct stat& info) {
  Candidate candidate;
  candidate.path = path;
  candidate.size = static_cast<std::int64_t>(info.st_size);
  candidate.allocated = static_cast<std::int64_t>(info.st_blocks) * 512;
  candidate.device = Platform::Mounts::deviceNumber(info.st_dev);
  candidate.inode = static_cast<std::uint64_t>(info.st_ino);
  candidate.linkCount = static_cast<std::int64_t>(info.st_nlink);
  candidate.modified = info.st_mtim;
  candidate.changeTime = static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec;
  return candidate;
}

Sha256::Sha256() : algorithm_(EVP_MD_fetch(nullptr, "SHA256", nullptr)), context_(EVP_MD_CTX_new()) {}
Sha256::~Sha256() {
  EVP_MD_CTX_free(context_);
  EVP_MD_free(algorithm_);
}
void Sha256::reset() { EVP_DigestInit_ex2(context_, algorithm_ ? algorithm_ : EVP_sha256(), nullptr); }
void Sha256::update(const unsigned char* bytes, std::size_t length) { EVP_DigestUpdate(context_, bytes, length); }
Digest Sha256::finish() {
  Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_, digest.data(), &length);
  return digest;
}

Platform::Result<std::optional<OpenFile>> OpenFile::open(const Candidate& candidate, bool bypassCache,
                                                         FolderCursor* cursor) {
  constexpr int flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  Platform::FileDescriptor fd = cursor ? cursor->open(candidate.path, flags)
                                       : Platform::FileDescriptor(::open(candidate.path.data(), flags));
  if (!fd.valid()) return Platform::Failure{errno};
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return Platform::Failure{errno};
  if (!S_ISREG(info.st_mode) || Platform::Mounts::deviceNumber(info.st_dev) != candidate.device ||
      static_cast<std::uint64_t>(info.st_ino) != candidate.inode ||
      static_cast<std::int64_t>(info.st_size) != candidate.size || info.st_mtim.tv_sec != candidate.modified.tv_sec ||
      info.st_mtim.tv_nsec != candidate.modified.tv_nsec)
    return std::optional<OpenFile>();
  // O_NONBLOCK stays set: it only kept the open from waiting on a special file, and
  // reads of a regular file ignore it, so clearing it would cost two calls per file.
  OpenFile file(std::move(fd), bypassCache, candidate);
  if (bypassCache) file.residency_.noteBefore(file.fd(), candidate.size);
  return std::optional<OpenFile>(std::move(file));
}

Platform::Result<bool> OpenFile::isAsMeasured() const {
  struct stat info {};
  if (::fstat(fd_.get(), &info) != 0) return Platform::Failure{errno};
  return static_cast<std::int64_t>(info.st_size) == size_ && info.st_mtim.tv_sec == modified_.tv_sec &&
         info.st_mtim.tv_nsec == modified_.tv_nsec &&
         static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec == changeTime_;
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

SampleResult readSample(const Candidate& candidate, std::int64_t sampleBytes, std::span<unsigned char> buffer,
                        Sha256& sha, const std::function<void(std::int64_t bytes)>& read, FolderCursor* cursor) {
  const auto opened = OpenFile::open(candidate, false, cursor);
  if (!opened || !*opened) return {SampleResult::Failed{opened.error()}};
  const OpenFile& file = **opened;
  sha.reset();
  if (candidate.size > 2 * sampleBytes) {
    if (static_cast<std::int64_t>(buffer.size()) < sampleBytes) return {SampleResult::Failed{0}};
    for (const std::int64_t offset : {std::int64_t{0}, candidate.size - sampleBytes}) {
      const int result = readFully(file.fd(), buffer.data(), sampleBytes, offset);
      if (result != 0) return {SampleResult::Failed{result < 0 ? 0 : result}};
      sha.update(buffer.data(), static_cast<std::size_t>(sampleBytes));
    }
    if (read) read(2 * sampleBytes);
    return {SampleResult::Sample{sha.finish()}};
  }
  // A small file is read whole, to its end: no stop is asked for inside a sample.
  if (buffer.empty()) return {SampleResult::Failed{0}};
  WholeDigest whole = digestWhole(file, buffer, sha, [&](std::int64_t bytes) {
    if (read) read(bytes);
    return false;
  });
  if (const int* failed = std::get_if<int>(&whole.value)) return {SampleResult::Failed{*failed}};
  return {SampleResult::Whole{std::get<Digest>(whole.value)}};
}

WholeDigest digestWhole(const OpenFile& file, std::span<unsigned char> buffer, Sha256& sha,
                        const std::function<bool(std::int64_t bytes)>& step) {
  const std::int64_t size = file.size();
  sha.reset();
  std::int64_t done = 0;
  for (;;) {
    const ssize_t n = ::read(file.fd(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno};
    }
    if (n == 0) break;
    if (done + n > size) return {0};
    sha.update(buffer.data(), static_cast<std::size_t>(n));
    file.dropCached(done, n);
    done += n;
    if (step && step(n)) return {WholeDigest::Stopped{}};
    // A read that stopped short of the buffer at the measured size met the end: a file
    // grown meanwhile would have filled more of it. This spares most files a read.
    if (done == size && static_cast<std::size_t>(n) < buffer.size()) break;
  }
  if (done != size) return {0};
  // Whoever rewrote the file in place meanwhile kept its size but moved its times: the
  // bytes read may be half old, half new, and no file ever held them.
  const auto unchanged = file.isAsMeasured();
  if (!unchanged) return {unchanged.error()};
  if (!*unchanged) return {0};
  return {sha.finish()};
}

}  // namespace DiskScanKit
