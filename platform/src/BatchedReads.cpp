#include "platform/BatchedReads.h"

#include <fcntl.h>
#include <liburing.h>
#include <unistd.h>

#include <cerrno>

#if defined(__SANITIZE_THREAD__)
#define KELVRA_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KELVRA_THREAD_SANITIZER 1
#endif
#endif
#ifdef KELVRA_THREAD_SANITIZER
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace Platform {

namespace {

// liburing maps and unmaps a ring's memory by system calls of its own, which
// ThreadSanitizer does not see: a ring mapped where another thread's ring was would look
// written by both at once. Each ring's end comes before every later ring's start.
[[maybe_unused]] char ringMemory;

void ringStarts() {
#ifdef KELVRA_THREAD_SANITIZER
  __tsan_acquire(&ringMemory);
#endif
}

void ringEnds() {
#ifdef KELVRA_THREAD_SANITIZER
  __tsan_release(&ringMemory);
#endif
}

}  // namespace

// One io_uring and a table of `capacity` direct descriptors: file k of a batch is opened
// into slot k, so that its read and its close can name it before the open has run.
struct BatchedReads::Ring {
  io_uring ring{};
  bool ready = false;
  ~Ring() {
    if (!ready) return;
    ringEnds();
    io_uring_queue_exit(&ring);
  }
};

BatchedReads::BatchedReads(std::size_t capacity, std::size_t bytes, bool plainCalls)
    : capacity_(capacity),
      bytes_(bytes),
      queued_(new Queued[capacity]),
      results_(new std::int64_t[capacity]()),
      opened_(new std::int64_t[capacity]()),
      buffers_(new unsigned char[bytes]) {
  if (plainCalls) return;
  auto ring = std::make_unique<Ring>();
  // SUBMIT_ALL: a request the kernel refuses outright fails alone, not its batch's rest.
  if (io_uring_queue_init(static_cast<unsigned>(3 * capacity), &ring->ring, IORING_SETUP_SUBMIT_ALL) != 0) return;
  ring->ready = true;
  ringStarts();
  if (io_uring_register_files_sparse(&ring->ring, static_cast<unsigned>(capacity)) != 0) return;
  ring_ = std::move(ring);
}

BatchedReads::~BatchedReads() = default;

bool BatchedReads::batched() const { return ring_ != nullptr; }

bool BatchedReads::add(int folder, const char* name, int flags, std::size_t length) {
  if (count_ == capacity_ || length > bytes_ - used_) return false;
  queued_[count_++] = {folder, name, flags, used_, length};
  used_ += length;
  return true;
}

std::span<const unsigned char> BatchedReads::data(std::size_t k) const {
  const std::int64_t n = results_[k];
  return {buffers_.get() + queued_[k].offset, n > 0 ? static_cast<std::size_t>(n) : 0};
}

void BatchedReads::runPlain() {
  for (std::size_t k = 0; k < count_; ++k) {
    const int fd = ::openat(queued_[k].folder, queued_[k].name, queued_[k].flags | O_CLOEXEC);
    if (fd < 0) {
      results_[k] = -errno;
      continue;
    }
    ssize_t n;
    do n = ::pread(fd, buffers_.get() + queued_[k].offset, queued_[k].length, 0);
    while (n < 0 && errno == EINTR);
    results_[k] = n < 0 ? -errno : n;
    ::close(fd);
  }
  count_ = used_ = 0;
}

// Each file is three linked requests. The open is linked to the read, which a failed
// open cancels; the read is hard-linked to the close, which runs whatever the read gave
// (a short read ends a plain link). The open is nonblocking, as the caller's flags say,
// and a direct descriptor belongs to no process's table, so O_CLOEXEC is dropped there.
// Every open and read reports; a close only when it fails (a slot left empty by a failed
// open): those reports are passed over, now or in a later batch.
void BatchedReads::run() {
  if (count_ == 0) return;
  if (!ring_) return runPlain();
  io_uring& ring = ring_->ring;
  for (std::size_t k = 0; k < count_; ++k) {
    const auto slot = static_cast<unsigned>(k);
    io_uring_sqe* open = io_uring_get_sqe(&ring);
    io_uring_prep_openat_direct(open, queued_[k].folder, queued_[k].name, queued_[k].flags & ~O_CLOEXEC, 0, slot);
    open->flags |= IOSQE_IO_LINK;
    open->user_data = 2 * k;
    io_uring_sqe* read = io_uring_get_sqe(&ring);
    io_uring_prep_read(read, static_cast<int>(slot), buffers_.get() + queued_[k].offset,
                       static_cast<unsigned>(queued_[k].length), 0);
    read->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
    read->user_data = 2 * k + 1;
    io_uring_sqe* close = io_uring_get_sqe(&ring);
    io_uring_prep_close_direct(close, slot);
    close->flags |= IOSQE_CQE_SKIP_SUCCESS;
    close->user_data = closeTag;
  }
  if (io_uring_submit(&ring) < 0) return dropRing();
  std::size_t reports = 0;
  while (reports < 2 * count_) {
    io_uring_cqe* done = nullptr;
    const int waited = io_uring_wait_cqe(&ring, &done);
    if (waited == -EINTR) continue;
    if (waited < 0) return dropRing();
    if (const std::uint64_t tag = done->user_data; tag != closeTag) {
      (tag % 2 == 0 ? opened_ : results_)[tag / 2] = done->res;
      ++reports;
    }
    io_uring_cqe_seen(&ring, done);
  }
  for (std::size_t k = 0; k < count_; ++k)
    if (opened_[k] < 0) results_[k] = opened_[k];
  count_ = used_ = 0;
}

// The ring failed as a whole: the batch is read again by plain calls (its reads have no
// effect but on the buffers), and so is every later one.
void BatchedReads::dropRing() {
  ring_.reset();
  runPlain();
}

}  // namespace Platform
