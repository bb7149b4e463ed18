#pragma once
// Reading many small files whole at the cost of few system calls. Opening, reading and
// closing a small file costs three calls, and on a virtual machine each call's entry and
// exit costs more than the work it asks for; io_uring takes the opens, reads and closes
// of a whole batch in one call. Where the kernel refuses io_uring (too old, disabled by
// io_uring_disabled, or forbidden by a seccomp filter), each is a call of its own.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace Platform {

/// A batch of files to open, read from their start and close. Not shared between threads.
class BatchedReads {
 public:
  /// Room for `capacity` files and `bytes` bytes read of them in all. With `plainCalls`,
  /// io_uring is never tried (what a system without it does).
  BatchedReads(std::size_t capacity, std::size_t bytes, bool plainCalls = false);
  ~BatchedReads();
  BatchedReads(const BatchedReads&) = delete;
  BatchedReads& operator=(const BatchedReads&) = delete;

  std::size_t capacity() const { return capacity_; }
  std::size_t size() const { return count_; }
  /// Whether the batch's calls go through io_uring.
  bool batched() const;

  /// Queues a file, opened as openat(folder, name, flags) (O_CLOEXEC is implied), to be
  /// read up to `length` bytes; `folder` and `name` must stay valid until `run` returns.
  /// False, nothing queued, when the batch has no room left for it.
  bool add(int folder, const char* name, int flags, std::size_t length);

  /// Opens every queued file, reads what it was queued for from offset 0 in one read,
  /// closes it, and empties the queue. Afterwards `result(k)` is the bytes read of the
  /// k-th file queued, which `data(k)` holds, or the negative errno of its open or read
  /// (-ECANCELED for a read the ring gave up). Reads that must wait for a disk are
  /// finished by the kernel's io_uring workers, several at a time.
  /// The files' bytes lie side by side: a batch of small files touches little memory.
  void run();
  std::int64_t result(std::size_t k) const { return results_[k]; }
  std::span<const unsigned char> data(std::size_t k) const;

 private:
  struct Ring;
  struct Queued {
    int folder;
    const char* name;
    int flags;
    std::size_t offset, length;  // of its bytes in buffers_
  };
  void runPlain();
  void dropRing();
  static constexpr std::uint64_t closeTag = UINT64_MAX;

  std::size_t capacity_, bytes_;
  std::size_t count_ = 0, used_ = 0;
  std::unique_ptr<Queued[]> queued_;
  std::unique_ptr<std::int64_t[]> results_;
  std::unique_ptr<std::int64_t[]> opened_;  // each open's result, with the ring
  std::unique_ptr<unsigned char[]> buffers_;  // bytes_, written only where read into
  std::unique_ptr<Ring> ring_;                // absent: plain calls
};

}  // namespace Platform
