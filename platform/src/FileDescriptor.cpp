/*
 * Closes an owned descriptor and marks it empty, so repeated resets are harmless.
 */
#include "platform/FileDescriptor.h"

#include <unistd.h>

namespace Platform {

void FileDescriptor::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace Platform
