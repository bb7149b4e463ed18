#include "diskscan/DirectoryReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <new>
#include <string_view>
#include <vector>

#include "platform/Thread.h"

namespace DiskScanKit {

namespace {

// A scan reads tens of thousands of folders per worker thread, one reader at a time; the
// last buffer a thread let go is kept for its next reader of the same size, so that
// each folder does not cost an allocation as large as the buffer (and the heap growth
// and trimming that come with it). Freed with the thread.
struct ParkedBuffer {
  std::unique_ptr<char[]> buffer;
  std::int64_t size = 0;
};
thread_local ParkedBuffer parked;

}  // namespace

DirectoryReader::DirectoryReader(std::string path, std::int64_t bufferSize, bool retainFileNames)
    : path_(std::move(path)), bufferSize_(bufferSize < 0 ? 0 : bufferSize), retainFileNames_(retainFileNames) {
  auto opened = Platform::BulkDirectory::openFolder(path_.c_str());
  if (opened) {
    fd_ = std::move(opened).value();
  } else if (opened.error() == ENAMETOOLONG) {
    fd_ = openLong(path_);
    if (!fd_.valid()) throw DirectoryReaderError::open(path_, errno);
  } else {
    throw DirectoryReaderError::open(path_, opened.error());
  }
  allocateBuffer();
}

DirectoryReader::DirectoryReader(Platform::FileDescriptor folder, std::string path, std::int64_t bufferSize,
                                 bool retainFileNames)
    : path_(std::move(path)),
      fd_(std::move(folder)),
      bufferSize_(bufferSize < 0 ? 0 : bufferSize),
      retainFileNames_(retainFileNames) {
  allocateBuffer();
}

void DirectoryReader::allocateBuffer() {
  if (parked.buffer && parked.size == bufferSize_) {
    buffer_ = std::move(parked.buffer);
    return;
  }
  // Uninitialised on purpose: each bulk read writes what it hands back.
  try {
    buffer_.reset(new char[static_cast<std::size_t>(bufferSize_)]);
  } catch (const std::bad_alloc&) {
    // A buffer size beyond the memory there is: the folder cannot be read this way.
    fd_.reset();
    throw DirectoryReaderError::open(path_, ENOMEM);
  }
}

DirectoryReader::~DirectoryReader() {
  if (buffer_) {
    parked.buffer = std::move(buffer_);
    parked.size = bufferSize_;
  }
}

std::vector<DirectoryReader::Entry>& DirectoryReader::examineBatch(std::size_t filled, long& records) {
  namespace Bulk = Platform::BulkDirectory;
  // Below this, starting threads costs more than the status reads they share.
  constexpr std::size_t sideBySideFrom = 512;
  constexpr std::size_t entriesPerTask = 256;
  batch_.clear();
  Bulk::RecordCursor cursor(buffer_.get(), filled);
  Bulk::Record record;
  records = 0;
  while (cursor.next(record)) {
    ++records;
    if (!Bulk::isDotOrDotDot(record.name)) batch_.push_back(record);
  }
  examined_.resize(batch_.size());
  const auto examine = [this](std::size_t from, std::size_t to) {
    for (std::size_t at = from; at < to; ++at) examined_[at] = Bulk::attributes(fd_.get(), batch_[at]);
  };
  if (batch_.size() < sideBySideFrom) {
    examine(0, batch_.size());
  } else {
    Platform::inParallel("Kelvra.list.", batch_.size(), entriesPerTask, threads_, examine);
  }
  return examined_;
}

Platform::FileDescriptor DirectoryReader::openLong(const std::string& path) {
  // The longest leading part whose text still fits one open.
  constexpr std::size_t limit = PATH_MAX - 1;
  std::vector<std::string_view> components;
  for (std::size_t at = 0; at < path.size();) {
    const std::size_t slash = path.find('/', at);
    const std::size_t end = slash == std::string::npos ? path.size() : slash;
    if (end > at) components.emplace_back(path.data() + at, end - at);
    at = end + 1;
  }
  std::string prefix;
  std::size_t taken = 0;
  for (; taken < components.size(); ++taken) {
    if (prefix.size() + 1 + components[taken].size() > limit) break;
    prefix += '/';
    prefix += components[taken];
  }
  Platform::FileDescriptor current(::open(prefix.empty() ? "/" : prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string component;
  for (; current.valid() && taken < components.size(); ++taken) {
    component.assign(components[taken]);
    Platform::FileDescriptor next(::openat(current.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int saved = errno;
    current = std::move(next);
    errno = saved;
  }
  return current;
}

}  // namespace DiskScanKit
