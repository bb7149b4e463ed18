#include "duplicates/CandidatePlaces.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/NoFollowFolder.h"
#include "platform/PathText.h"

namespace DiskScanKit {

void CandidatePlaces::openTop() {
  topFD_ = Platform::FileDescriptor(::open(top_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  topError_ = topFD_.valid() ? 0 : errno;
}

// A text never straddles two blocks, and every block keeps a NUL after its last text, so
// that `nextName` knows where a block ends (no name is empty). A text longer than a
// block gets a block of its own.
std::uint64_t CandidatePlaces::store(std::string_view text) {
  constexpr std::uint64_t blockSize = blockMask + 1;
  const std::uint64_t needed = text.size() + 2;  // its NUL and the end mark
  if (blocks_.empty() || used_ + needed > blockSize) {
    const std::uint64_t size = std::max(blockSize, needed);
    // Not zeroed: only the pages written are ever made.
    blocks_.push_back(std::unique_ptr<char[]>(new char[size]));
    used_ = 0;
  }
  const std::uint64_t at = (static_cast<std::uint64_t>(blocks_.size() - 1) << blockBits) | used_;
  char* into = blocks_.back().get() + used_;
  std::memcpy(into, text.data(), text.size());
  into[text.size()] = '\0';
  into[text.size() + 1] = '\0';  // the end mark, until the next text takes its place
  used_ += text.size() + 1;
  if (needed > blockSize) used_ = blockSize;  // nothing more goes into an outsized block
  return at;
}

void CandidatePlaces::addFolder(std::string_view below) { folders_.push_back(store(below)); }

std::uint64_t CandidatePlaces::addName(std::string_view name) { return store(name); }

std::uint64_t CandidatePlaces::nextName(std::uint64_t place) const {
  const std::uint64_t next = place + std::strlen(text(place)) + 1;
  if ((next & blockMask) != 0 && *text(next) != '\0') return next;
  return ((place >> blockBits) + 1) << blockBits;
}

std::size_t CandidatePlaces::folderOf(std::uint64_t place) const {
  return static_cast<std::size_t>(std::upper_bound(folders_.begin(), folders_.end(), place) - folders_.begin()) - 1;
}

std::string CandidatePlaces::folderPath(std::size_t folder) const {
  return Platform::PathText::appendingPathComponent(top_, text(folders_[folder]));
}

std::string CandidatePlaces::path(std::uint64_t place) const {
  if (paths_) return (*paths_)[place];
  return Platform::PathText::appendingPathComponent(folderPath(folderOf(place)), text(place));
}

CandidatePlaces::Located CandidatePlaces::Cursor::locate(std::uint64_t place) {
  if (places_.paths_) return listCursor_.locate((*places_.paths_)[place]);
  if (!places_.topFD_.valid()) return {-1, places_.text(place), places_.topError_};
  if (place < folderStart_ || place >= folderEnd_) {
    const std::size_t folder = places_.folderOf(place);
    folderStart_ = places_.folders_[folder];
    folderEnd_ = folder + 1 < places_.folders_.size() ? places_.folders_[folder + 1] : UINT64_MAX;
    const char* below = places_.text(folderStart_);
    auto opened = Platform::openat2NoSymlinks(places_.topFD_.get(), *below ? below : ".",
                                              O_PATH | O_DIRECTORY | O_CLOEXEC);
    folderError_ = opened ? 0 : opened.error();
    folderFD_ = opened ? std::move(*opened) : Platform::FileDescriptor();
  }
  return {folderFD_.get(), places_.text(place), folderError_};
}

}  // namespace DiskScanKit
