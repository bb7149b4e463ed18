/*
 * Creates, recognises and removes pin folders. A pin is known by its device and inode, noted right
 * after creation, and the destructor compares these with what a name leads to before it removes
 * anything. Responsibility for the folder passes along by move, so a moved-from Pin leaves it
 * alone.
 */
#include "PrivilegedTrashPin.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

namespace TrashKit::PrivilegedTrash {

namespace {
constexpr std::string_view pinPrefix = ".kelvra-pin-";
constexpr std::string_view olderPinPrefix = ".kelvra-put-back-";
}  // namespace

bool isPinName(std::string_view name) { return name.starts_with(pinPrefix) || name.starts_with(olderPinPrefix); }

// Any group or other bit disqualifies the folder: 0700 & 077 is 0, while 0750 & 077 leaves 050.
bool isOwnPinFolder(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

std::optional<Pin> Pin::make(const Platform::NoFollowFolder& trash, const struct stat& trashStatus, int* error) {
  static std::atomic<unsigned> serial{0};
  for (int tries = 0; tries < 100; ++tries) {
    std::string name = std::string(pinPrefix) + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    *error = trash.makeChildFolder(name, 0700);
    // A name left by an ended process with the same pid only costs a try; after 100 of them the
    // caller gets EEXIST.
    if (*error == EEXIST) continue;
    if (*error != 0) return std::nullopt;
    auto opened = trash.openChild(name);
    // The folder was made by name and is opened by name, so the opened folder itself is asked who
    // owns it and where it lies.
    struct stat st;
    if (opened && opened->status(&st) == 0 && isOwnPinFolder(st) && st.st_dev == trashStatus.st_dev)
      return Pin(trash, std::move(name), std::move(opened).value(), st);
    *error = EPERM;  // someone put their own folder in its place
    return std::nullopt;
  }
  return std::nullopt;
}

// Keeps a pointer to `trash`, which must outlive the Pin.
Pin::Pin(const Platform::NoFollowFolder& trash, std::string name, Platform::NoFollowFolder folder,
         const struct stat& st)
    : trash_(&trash), name_(std::move(name)), folder_(std::move(folder)), status_(st) {}

// A null trash_ marks the moved-from Pin, whose destructor then does nothing.
Pin::Pin(Pin&& other) noexcept
    : trash_(std::exchange(other.trash_, nullptr)),
      name_(std::move(other.name_)),
      folder_(std::move(other.folder_)),
      status_(other.status_) {}

Pin::~Pin() {
  if (!trash_) return;
  const auto isThisFolder = [&](const std::string& name) {
    struct stat st;
    return trash_->childStatus(name, &st) == 0 && st.st_dev == status_.st_dev && st.st_ino == status_.st_ino;
  };
  // Removed by name only while the name leads to this folder; the caller may have renamed
  // it inside her Trash, so it is looked for there before it is left to her.
  if (isThisFolder(name_)) {
    trash_->removeChildFolder(name_);
    return;
  }
  const auto names = trash_->childNames();
  if (names)
    for (const std::string& name : *names)
      if (isThisFolder(name)) {
        trash_->removeChildFolder(name);
        return;
      }
}

}  // namespace TrashKit::PrivilegedTrash
