#include "platform/PathByID.h"

#include <memory>

#include "platform/BulkDirectory.h"
#include "platform/Mutex.h"

namespace Platform::PathByID {
namespace {

Mutex lookupLock;
std::shared_ptr<const Lookup> installed KELVRA_GUARDED_BY(lookupLock);

// Room for a few hundred entries per listing call.
constexpr std::size_t listingBufferSize = 32768;

}  // namespace

std::optional<std::string> path(std::uint64_t device, std::uint64_t inode) {
  std::shared_ptr<const Lookup> lookup;
  {
    MutexLock hold(lookupLock);
    lookup = installed;
  }
  if (!lookup) return std::nullopt;
  std::optional<std::string> found = (*lookup)(device, inode);
  if (found) found->resize(found->find('\0') == std::string::npos ? found->size() : found->find('\0'));
  return found;
}

void setLookup(Lookup lookup) {
  auto replacement = lookup ? std::make_shared<const Lookup>(std::move(lookup)) : nullptr;
  MutexLock hold(lookupLock);
  installed = std::move(replacement);
}

std::vector<Name> namesIn(int folder, const std::unordered_set<std::uint64_t>& inodes) {
  std::vector<Name> names;
  if (inodes.empty()) return names;
  thread_local const std::unique_ptr<char[]> buffer(new char[listingBufferSize]);
  for (;;) {
    const Result<std::size_t> filled = BulkDirectory::readRecords(folder, buffer.get(), listingBufferSize);
    if (!filled || *filled == 0) return names;
    BulkDirectory::RecordCursor cursor(buffer.get(), *filled);
    BulkDirectory::Record record;
    while (cursor.next(record)) {
      // The listing numbers a file as its status does; only a mount point's number
      // differs, and folders are not looked for.
      if (!inodes.contains(record.listedID) || BulkDirectory::isDotOrDotDot(record.name)) continue;
      const BulkDirectory::Entry entry = BulkDirectory::attributes(folder, record);
      if (entry.error != 0 || entry.objectType == BulkDirectory::folderType || !inodes.contains(entry.fileID)) continue;
      names.push_back({entry.device, entry.fileID, std::string(record.name)});
    }
  }
}

}  // namespace Platform::PathByID
