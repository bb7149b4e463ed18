// After the reads of a duplicate run: the members of its groups whose status changed so
// shortly before they were read that a write through a shared mapping since then may
// have moved none of their times (its page still dirty from the write that did). Once
// the kernel has written such pages back, every later write moves the times again: a
// member whose window has passed by now is read a second time and leaves its group if
// its bytes are no longer the group's; the others are marked for the recheck to read.
#include <algorithm>

#include "duplicates/DuplicateRun.h"

namespace DiskScanKit {

std::int64_t DuplicateRun::confirmAgainstMappedWrites(std::vector<Found>& found) {
  struct Suspect {
    std::size_t group;
    std::size_t candidate;
  };
  const DuplicateFinder::Writeback& writeback = finder_.writeback;
  std::vector<Suspect> suspects;
  for (std::size_t g = 0; g < found.size(); ++g)
    for (std::size_t i : found[g].members)
      if (mayHideMappedWrites(candidates_[i].changeTime, readFrom_, writeback)) suspects.push_back({g, i});
  if (suspects.empty()) return 0;

  // Each suspect's outcome; those whose window has passed are read again.
  const Platform::Date now = writeback.now ? writeback.now() : Platform::wallNow();
  std::vector<std::size_t> toRead;
  if (!stopped())
    for (std::size_t k = 0; k < suspects.size(); ++k)
      if (!mayHideMappedWrites(candidates_[suspects[k].candidate].changeTime, now, writeback)) toRead.push_back(k);
  std::vector<Confirmed> outcome(suspects.size(), Confirmed::notRead);
  runWorkers(toRead.size(), 1, [&](std::size_t k, Worker& worker) {
    const Suspect& suspect = suspects[toRead[k]];
    outcome[toRead[k]] = readAgain(suspect.candidate, found[suspect.group].hash, worker);
  });

  std::int64_t changed = 0;
  std::vector<bool> lostGroup(found.size(), false);
  std::vector<std::size_t> leaving;
  for (std::size_t k = 0; k < suspects.size(); ++k) {
    switch (outcome[k]) {
      case Confirmed::notRead:
        unconfirmed_.insert(fileID(candidates_[suspects[k].candidate]));
        break;
      case Confirmed::same:
        break;
      case Confirmed::lostDisk:
        lostGroup[suspects[k].group] = true;
        break;
      case Confirmed::changed:
        ++changed;
        leaving.push_back(suspects[k].candidate);
        break;
    }
  }
  std::sort(leaving.begin(), leaving.end());
  for (std::size_t g = 0; g < found.size(); ++g) {
    if (lostGroup[g]) found[g].members.clear();
    std::erase_if(found[g].members,
                  [&](std::size_t i) { return std::binary_search(leaving.begin(), leaving.end(), i); });
  }
  std::erase_if(found, [](const Found& group) { return group.members.size() < 2; });
  return changed;
}

DuplicateRun::Confirmed DuplicateRun::readAgain(std::size_t i, const std::string& hash, Worker& worker) {
  const Candidate& member = candidates_[i];
  const auto opened = openWhole(member, worker);
  int failure = opened.error();
  if (opened && *opened) {
    const WholeDigest digest =
        digestWhole(**opened, worker.buffer, worker.sha, [&](std::int64_t) { return hasLostDisk() || cancelled(); });
    if (std::holds_alternative<WholeDigest::Stopped>(digest.value)) return Confirmed::notRead;
    if (const auto* digested = std::get_if<Digest>(&digest.value))
      return OpenFile::hex(*digested) == hash ? Confirmed::same : Confirmed::changed;
    failure = std::get<int>(digest.value);
  }
  if (const auto disk = watch_.fileFailed(member.device, failure)) {
    lose(*disk);
    return Confirmed::lostDisk;
  }
  return Confirmed::changed;
}

}  // namespace DiskScanKit
