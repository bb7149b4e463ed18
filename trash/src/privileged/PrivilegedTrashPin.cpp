#include "privileged/PrivilegedTrashPin.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/PropertyList.h"
#include "platform/RandomBytes.h"
#include "trash/PrivilegedTrashMove.h"

namespace TrashKit::PrivilegedTrash {

namespace {

namespace Plist = Platform::PropertyList;

constexpr std::string_view pinPrefix = ".kelvra-pin-";
constexpr std::string_view recordPrefix = "pin-";
constexpr std::string_view recordSuffix = ".plist";
// A record holds two paths at most; anything larger is none.
constexpr off_t largestRecord = 16 * 1024;

std::string recordFile(std::string_view key) {
  return std::string(recordPrefix).append(key).append(recordSuffix);
}

std::optional<std::string> encodeRecord(const PinRecord& record) {
  Plist::Dictionary fields;
  fields.emplace("trash", Plist::Value(record.trash));
  fields.emplace("name", Plist::Value(record.name));
  fields.emplace("device", Plist::Value(static_cast<std::int64_t>(record.device)));
  fields.emplace("inode", Plist::Value(static_cast<std::int64_t>(record.inode)));
  fields.emplace("handle", Plist::Value(Plist::Data{record.handle}));
  return Plist::encode(Plist::Value(std::move(fields)), Plist::Format::binary);
}

std::optional<PinRecord> decodeRecord(std::string_view bytes) {
  const auto value = Plist::decode(bytes);
  if (!value) return std::nullopt;
  const auto* trash = value->find("trash");
  const auto* name = value->find("name");
  const auto* device = value->find("device");
  const auto* inode = value->find("inode");
  const auto* handle = value->find("handle");
  if (!trash || !trash->as<std::string>() || !name || !name->as<std::string>() || !device ||
      !device->as<std::int64_t>() || !inode || !inode->as<std::int64_t>() || !handle ||
      !handle->as<Plist::Data>() || handle->as<Plist::Data>()->bytes.empty())
    return std::nullopt;
  return PinRecord{*trash->as<std::string>(), *name->as<std::string>(),
                   static_cast<std::uint64_t>(*device->as<std::int64_t>()),
                   static_cast<std::uint64_t>(*inode->as<std::int64_t>()), handle->as<Plist::Data>()->bytes};
}

// The bytes of the small regular file `name` in the folder `dirfd`; absent otherwise.
std::optional<std::string> readRecordFile(int dirfd, const std::string& name) {
  const auto fd = Platform::openat2NoSymlinks(dirfd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (!fd || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > largestRecord) return std::nullopt;
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd->get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<size_t>(n);
  }
  return bytes;
}

}  // namespace

Platform::Result<PinRecords> PinRecords::open(const Ledger& ledger) {
  auto folder = Platform::NoFollowFolder::open(ledger.folder());
  if (!folder) return Platform::Failure{folder.error()};
  struct stat st;
  if (const int error = folder->status(&st); error != 0) return Platform::Failure{error};
  // The ledger's own rule for its folder.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ledger.owner() || (st.st_mode & 022) != 0) return Platform::Failure{EPERM};
  return PinRecords(std::move(folder).value());
}

int PinRecords::add(std::string_view key, const PinRecord& record) const {
  const auto bytes = encodeRecord(record);
  if (!bytes) return EINVAL;
  const std::string name = recordFile(key);
  const int fd = ::openat(folder_.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  const Platform::FileDescriptor file(fd);
  size_t done = 0;
  int error = 0;
  while (done < bytes->size() && error == 0) {
    const ssize_t n = ::write(file.get(), bytes->data() + done, bytes->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) error = n < 0 ? errno : EIO;
    else done += static_cast<size_t>(n);
  }
  if (error == 0 && ::fsync(file.get()) != 0) error = errno;
  if (error == 0) error = folder_.sync();
  if (error != 0) ::unlinkat(folder_.fd(), name.c_str(), 0);
  return error;
}

void PinRecords::remove(std::string_view key) const { ::unlinkat(folder_.fd(), recordFile(key).c_str(), 0); }

std::vector<std::pair<std::string, std::optional<PinRecord>>> PinRecords::all() const {
  std::vector<std::pair<std::string, std::optional<PinRecord>>> records;
  const auto names = folder_.childNames();
  if (!names) return records;
  for (const std::string& name : *names) {
    if (!name.starts_with(recordPrefix) || !name.ends_with(recordSuffix) ||
        name.size() == recordPrefix.size() + recordSuffix.size())
      continue;
    const auto bytes = readRecordFile(folder_.fd(), name);
    records.emplace_back(name.substr(recordPrefix.size(), name.size() - recordPrefix.size() - recordSuffix.size()),
                         bytes ? decodeRecord(*bytes) : std::nullopt);
  }
  return records;
}

bool isOwnPinFolder(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

namespace {

// A pin's key: 128 bits from the kernel's generator in hexadecimal, so no one can know the
// next pin's name before the helper makes it. Empty when the system gives none.
std::string freshKey() {
  constexpr std::size_t keyBytes = 16;
  const std::string bytes = Platform::randomBytes(keyBytes);
  if (bytes.size() != keyBytes) return {};
  static constexpr char digits[] = "0123456789abcdef";
  std::string key;
  key.reserve(2 * keyBytes);
  for (const unsigned char byte : bytes) {
    key.push_back(digits[byte >> 4]);
    key.push_back(digits[byte & 0xf]);
  }
  return key;
}

// True when `opened`, found at a new pin's name after a reading `before` of the file
// systems' clock, may be the folder the helper made there: root's alone, on the Trash's
// device, and stamped since the reading at the grain of the volume's clock. A folder put in
// its place is refused (her own, or one the helper moved into her Trash, stamped before),
// unless it is root's alone and stamped within that grain of the reading: only root makes
// or changes such a folder, so it is then another of the helper's pins or a folder that
// root changed in that very second or tick, and it must also be empty to serve.
bool mayBeTheFolderJustMade(const Platform::NoFollowFolder& opened, const struct timespec& before,
                            const struct stat& trashStatus, struct stat* out) {
  if (opened.status(out) != 0 || !isOwnPinFolder(*out) || out->st_dev != trashStatus.st_dev) return false;
  const auto born = opened.birthTime();
  return born && Platform::stampedSince(*born, before);
}

}  // namespace

Platform::Result<Pin> Pin::make(const Platform::NoFollowFolder& trash, const std::string& trashFolder,
                                const struct stat& trashStatus, const Ledger& ledger) {
  auto records = PinRecords::open(ledger);
  if (!records) return Platform::Failure{records.error()};
  for (int tries = 0; tries < 100; ++tries) {
    const std::string key = freshKey();
    if (key.empty()) return Platform::Failure{EAGAIN};
    std::string name = std::string(pinPrefix) + key;
    const struct timespec before = Platform::fileClockNow();
    int error = trash.makeChildFolder(name, 0700);
    if (error == EEXIST) continue;
    if (error != 0) return Platform::Failure{error};
    if (betweenSteps) betweenSteps(Step::pinMade);
    // The first look holds what it finds open, so that what it judged is what the pin
    // uses and, when refused, what goes. A folder that she moved away before it is hers
    // now, like anything she renames in her Trash: the helper never saw which one it was.
    auto opened = trash.openChild(name);
    struct stat st;
    if (!opened || !mayBeTheFolderJustMade(*opened, before, trashStatus, &st)) return Platform::Failure{EPERM};
    // From here on, a refusal removes the folder while it is empty, as a pin's end does.
    Pin pin(trash, name, std::move(opened).value(), st);
    if (betweenSteps) betweenSteps(Step::pinSeen);
    const auto names = pin.folder().childNames();
    if (!pin.isAt(name) || !names || !names->empty()) return Platform::Failure{EPERM};
    auto handle = pin.folder().handle();
    if (!handle) return Platform::Failure{handle.error()};
    // Recorded before it holds anything: from here on, recovery may take it back.
    error = records->add(key, {trashFolder, std::move(name), st.st_dev, st.st_ino, std::move(handle).value()});
    if (error == EEXIST) continue;  // a record an earlier boot left for later
    if (error != 0) return Platform::Failure{error};
    pin.records_ = std::move(records).value();
    pin.key_ = key;
    return pin;
  }
  return Platform::Failure{EEXIST};
}

Pin::Pin(const Platform::NoFollowFolder& trash, std::string name, Platform::NoFollowFolder folder,
         const struct stat& st)
    : trash_(&trash), name_(std::move(name)), folder_(std::move(folder)), status_(st) {}

Pin::Pin(Pin&& other) noexcept
    : trash_(std::exchange(other.trash_, nullptr)),
      name_(std::move(other.name_)),
      folder_(std::move(other.folder_)),
      status_(other.status_),
      records_(std::exchange(other.records_, std::nullopt)),
      key_(std::move(other.key_)) {}

bool Pin::holdsItem() const {
  struct stat st;
  return folder_.childStatus(pinnedName, &st) == 0;
}

bool Pin::isAt(const std::string& name) const {
  // While `folder_` holds it open, its inode number names this folder alone.
  struct stat st;
  return trash_->childStatus(name, &st) == 0 && st.st_dev == status_.st_dev && st.st_ino == status_.st_ino;
}

Pin::~Pin() {
  if (!trash_ || holdsItem()) return;
  // Removed by name only while the name leads to this folder; the caller may have renamed
  // it inside her Trash, so it is looked for there before it is left to her. Linux removes
  // a folder by name alone: an empty one that she exchanges in between the last look and
  // the removal goes in its place, and this one stays.
  std::optional<std::string> name;
  if (isAt(name_)) {
    name = name_;
  } else if (const auto names = trash_->childNames()) {
    const auto found =
        std::find_if(names->begin(), names->end(), [&](const std::string& other) { return isAt(other); });
    if (found != names->end()) name = *found;
  }
  if (name && trash_->removeChildFolder(*name) != 0) return;  // the record stays, for the next start
  if (!records_) return;
  // What left the pin, and the pin's removal, are durable before the record that vouched
  // for them goes: stopped in between, a record of nothing stays, never a pin unrecorded.
  if (trash_->sync() != 0) return;  // the record stays, and the next start drops it
  if (betweenSteps) betweenSteps(Step::pinRemoved);
  records_->remove(key_);
}

}  // namespace TrashKit::PrivilegedTrash
