#include <sys/stat.h>

#include <map>
#include <thread>
#include <unordered_map>

#include "Candidate.h"
#include "FinderShared.h"
#include "diskscan/DuplicateFinder.h"
#include "diskscan/HardLinkLedger.h"
#include "platform/Dataless.h"
#include "platform/Mounts.h"
#include "platform/PathText.h"
#include "platform/System.h"

namespace DiskScanKit {
namespace {

constexpr std::size_t rereadBuffer = 1 << 20;

struct Entry {
  std::size_t group = 0;
  Candidate candidate;
  bool rereads = false;
  DuplicateFile old;
};

struct RecheckHashes {
  std::map<std::size_t, std::string> hashes;
  std::map<std::size_t, int> failures;
  bool stopped = false;
};

// Reads the entries to reread on one thread of its own while the caller waits.
RecheckHashes reread(const std::vector<Entry>& entries, const std::vector<std::size_t>& toReread,
                     const std::function<bool()>& isCancelled) {
  RecheckHashes result;
  std::thread reader([&] {
    Platform::nameCurrentThread("DuplicateFinder.recheck");
    Platform::Dataless::setDownloadsDeclined(true);
    std::vector<unsigned char> buffer(rereadBuffer);
    Sha256 sha;
    const auto cancelled = [&] { return isCancelled && isCancelled(); };
    for (std::size_t index : toReread) {
      if (cancelled()) {
        result.stopped = true;
        return;
      }
      int failure = 0;
      const auto file = OpenFile::open(entries[index].candidate, true, failure);
      if (!file) {
        if (failure != 0) result.failures[index] = failure;
        continue;
      }
      const WholeDigest digest =
          digestWhole(*file, entries[index].candidate.size, buffer, sha, [&](std::int64_t) { return cancelled(); });
      if (std::holds_alternative<WholeDigest::Stopped>(digest.value)) {
        result.stopped = true;
        return;
      }
      if (const auto* digested = std::get_if<Digest>(&digest.value))
        result.hashes[index] = OpenFile::hex(*digested);
      else if (const int error = std::get<int>(digest.value); error != 0)
        result.failures[index] = error;
    }
  });
  reader.join();
  return result;
}

const StorageSharing::Mount* lastMountAt(const std::string& point, const std::vector<StorageSharing::Mount>& mounts) {
  for (auto at = mounts.rbegin(); at != mounts.rend(); ++at)
    if (at->point == point) return &*at;
  return nullptr;
}

}  // namespace

bool DuplicateFinder::cannotLook(const std::string& path, int error, const std::vector<StorageSharing::Mount>& before,
                                 const std::vector<StorageSharing::Mount>& after) {
  if (VolumeWatch::isDeviceError(error)) return true;
  if (error != ENOENT && error != ENOTDIR) return false;
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return true;
  const std::vector<std::string> parts = Platform::PathText::nonEmptyComponents(path);
  if (parts.size() < 3 || parts[0] != "Volumes") return false;
  std::string point = "/Volumes/";
  point.append(parts[1]);
  const StorageSharing::Mount* then = lastMountAt(point, before);
  const StorageSharing::Mount* now = lastMountAt(point, after);
  if (!then || !now) return true;
  return then->isLocal != now->isLocal || then->source != now->source || then->device != now->device;
}

DuplicateFinder::Recheck DuplicateFinder::recheck(const DuplicateReport& report,
                                                  const std::function<bool()>& isCancelled) const {
  const Platform::Date started = Platform::wallNow();
  const auto cancelledResult = [&] {
    Recheck result{report, {}, {}};
    result.report.wasCancelled = true;
    result.report.lostDisk.reset();
    return result;
  };
  const std::vector<StorageSharing::Mount> before = StorageSharing::Mount::current();
  struct Failure {
    std::size_t group;
    DuplicateFile file;
    int error;
  };
  std::vector<Entry> entries;
  std::vector<std::unordered_map<FileID, std::size_t>> lookups(report.groups.size());
  std::vector<Failure> lstatFailures;
  for (std::size_t g = 0; g < report.groups.size(); ++g) {
    const DuplicateGroup& group = report.groups[g];
    for (const DuplicateFile& file : group.files()) {
      if (isCancelled && isCancelled()) return cancelledResult();
      struct stat info {};
      if (::lstat(file.path.c_str(), &info) != 0) {
        lstatFailures.push_back({g, file, errno});
        continue;
      }
      if (!S_ISREG(info.st_mode) || static_cast<std::int64_t>(info.st_size) != group.logicalSize()) continue;
      std::vector<std::string> names{file.path};
      for (const std::string& other : file.otherNames) {
        struct stat otherInfo {};
        if (::lstat(other.c_str(), &otherInfo) == 0 && otherInfo.st_dev == info.st_dev && otherInfo.st_ino == info.st_ino)
          names.push_back(other);
      }
      const bool match = file.isAsCompared(info);
      const FileID key{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
      if (const auto at = lookups[g].find(key); at != lookups[g].end()) {
        Entry& entry = entries[at->second];
        for (const std::string& name : names) {
          const auto& known = entry.candidate.otherNames;
          if (name != entry.candidate.path && std::find(known.begin(), known.end(), name) == known.end())
            entry.candidate.otherNames.push_back(name);
        }
        entry.rereads = entry.rereads && !match;
        continue;
      }
      Entry entry{g, Candidate::from(file.path, info), !match, file};
      entry.candidate.otherNames.assign(names.begin() + 1, names.end());
      lookups[g].emplace(key, entries.size());
      entries.push_back(std::move(entry));
    }
  }

  std::vector<std::size_t> toReread;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i].rereads) toReread.push_back(i);
  RecheckHashes read;
  if (!toReread.empty()) {
    read = reread(entries, toReread, isCancelled);
    if (read.stopped) return cancelledResult();
  }
  const std::vector<StorageSharing::Mount> after = StorageSharing::Mount::current();

  std::vector<std::pair<std::size_t, DuplicateFile>> unreached;
  std::vector<bool> entryUnreached(entries.size(), false);
  for (const Failure& failure : lstatFailures)
    if (cannotLook(failure.file.path, failure.error, before, after)) unreached.emplace_back(failure.group, failure.file);
  for (const auto& [index, error] : read.failures)
    if (cannotLook(entries[index].candidate.path, error, before, after)) {
      entryUnreached[index] = true;
      unreached.emplace_back(entries[index].group, entries[index].old);
    }

  Recheck result;
  for (std::size_t g = 0; g < report.groups.size(); ++g) {
    const DuplicateGroup& old = report.groups[g];
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].group != g || entryUnreached[i]) continue;
      const auto hashed = read.hashes.find(i);
      if (!entries[i].rereads || (hashed != read.hashes.end() && hashed->second == old.id())) kept.push_back(i);
    }
    std::vector<DuplicateFile> gone;
    for (const auto& [group, file] : unreached)
      if (group == g) gone.push_back(file);
    if (kept.size() + gone.size() < 2) continue;
    std::vector<DuplicateFile> reached;
    for (std::size_t i : kept) {
      entries[i].candidate.sharing = BlockSharing::read(entries[i].candidate.path);
      reached.push_back(duplicateFile(entries[i].candidate, home_));
    }
    result.report.groups.push_back(DuplicateGroup::rechecked(old.id(), old.logicalSize(), reached, gone, home_));
  }
  sortGroups(result.report.groups);
  for (const DuplicateGroup& group : result.report.groups) result.report.totalReclaimableBytes += group.reclaimableBytes();
  result.report.filesExamined = report.filesExamined;
  result.report.unreadable = report.unreadable;
  result.report.duration = report.duration + (Platform::wallNow() - started);
  for (std::size_t i : toReread) result.reread.push_back(entries[i].candidate.path);
  for (const auto& [group, file] : unreached) result.unreached.push_back(file.path);
  return result;
}

}  // namespace DiskScanKit
