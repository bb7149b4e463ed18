#pragma once
// An owned file descriptor, closed when the object goes. Move-only; not thread-safe
// (one owner at a time).
#include <utility>

namespace Platform {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  /// Takes ownership of `fd` (a negative value holds nothing).
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  /// Closes what is held (errors ignored: nothing was written through it that close could lose).
  void reset();
  /// Gives up ownership without closing (for a call that takes the descriptor over, as
  /// fdopendir does) and returns it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

}  // namespace Platform
