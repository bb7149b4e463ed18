#include "duplicates/CandidatePlaces.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/NoFollowFolder.h"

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
    blocks_.push_back(std::make_unique<char[]>(size));  // zeroed: the end mark is there
    used_ = 0;
  }
  const std::uint64_t at = (static_cast<std::uint64_t>(blocks_.size() - 1) << blockBits) | used_;
  std::memcpy(blocks_.back().get() + used_, text.data(), text.size());
  used_ += text.size() + 1;
  if (needed > blockSize) used_ = blockSize;  // nothing more goes into an outsized block
  return at;
}

std::uint32_t CandidatePlaces::addFolder(std::string_view below) {
  folders_.push_back(store(below));
  return static_cast<std::uint32_t>(folders_.size() - 1);
}

std::uint64_t CandidatePlaces::addName(std::string_view name) { return store(name); }

std::uint64_t CandidatePlaces::nextName(std::uint64_t place) const {
  const std::uint64_t next = place + std::strlen(text(place)) + 1;
  if ((next & blockMask) != 0 && *text(next) != '\0') return next;
  return ((place >> blockBits) + 1) << blockBits;
}

std::string CandidatePlaces::folderPath(std::uint32_t folder) const {
  const std::string_view below = text(folders_[folder]);
  if (below.empty()) return top_;
  std::string path = top_;
  if (path != "/") path.push_back('/');
  path.append(below);
  return path;
}

std::string CandidatePlaces::path(std::uint32_t folder, std::uint64_t place) const {
  if (paths_) return (*paths_)[place];
  std::string path = folderPath(folder);
  if (path != "/") path.push_back('/');
  path.append(text(place));
  return path;
}

CandidatePlaces::Located CandidatePlaces::Cursor::locate(std::uint32_t folder, std::uint64_t place) {
  if (places_.paths_) {
    const auto [at, name] = listCursor_.locate((*places_.paths_)[place]);
    return {at, name};
  }
  if (!places_.topFD_.valid()) return {-1, places_.text(place), places_.topError_};
  if (folder != folderNumber_) {
    folderNumber_ = folder;
    const char* below = places_.text(places_.folders_[folder]);
    auto opened = Platform::openat2NoSymlinks(places_.topFD_.get(), *below ? below : ".",
                                              O_PATH | O_DIRECTORY | O_CLOEXEC);
    folderError_ = opened ? 0 : opened.error();
    folderFD_ = opened ? std::move(*opened) : Platform::FileDescriptor();
  }
  return {folderFD_.get(), places_.text(place), folderError_};
}

}  // namespace DiskScanKit
