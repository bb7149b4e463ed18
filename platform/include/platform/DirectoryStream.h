#pragma once
// An owned directory stream (a DIR* of fdopendir), closed when the object goes, as
// FileDescriptor owns a descriptor. Move-only, so a listing is closed once; a stream
// moved from holds nothing and may only be destroyed or assigned to. Not thread-safe
// (one owner at a time).
#include <dirent.h>

#include <utility>

#include "platform/FileDescriptor.h"
#include "platform/Result.h"

namespace Platform {

class DirectoryStream {
 public:
  /// A stream over the folder open at `folder`, which it takes over (closed also on
  /// failure); EBADF when `folder` holds nothing, or the errno of fdopendir (ENOTDIR).
  static Result<DirectoryStream> over(FileDescriptor folder);

  ~DirectoryStream() { reset(); }
  DirectoryStream(DirectoryStream&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}
  DirectoryStream& operator=(DirectoryStream&& other) noexcept {
    if (this != &other) {
      reset();
      dir_ = std::exchange(other.dir_, nullptr);
    }
    return *this;
  }
  DirectoryStream(const DirectoryStream&) = delete;
  DirectoryStream& operator=(const DirectoryStream&) = delete;

  /// The next entry other than "." and "..", valid until the next call; nullptr at the
  /// end; or the errno of readdir.
  Result<const dirent*> next();
  /// The descriptor of the folder, for calls relative to it (still owned by the stream).
  int fd() const { return ::dirfd(dir_); }

 private:
  explicit DirectoryStream(DIR* dir) : dir_(dir) {}
  void reset();

  DIR* dir_ = nullptr;
};

}  // namespace Platform
