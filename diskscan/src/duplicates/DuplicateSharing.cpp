// The block-sharing facts of the files that their samples settled (whole small files):
// they are never opened again, so their facts are read here, between the stages.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "duplicates/DuplicateRun.h"
#include "platform/Mounts.h"
#include "platform/Thread.h"

namespace DiskScanKit {

namespace {

constexpr std::size_t sharingChunk = 64;

}  // namespace

// Read through checked descriptors, or, where files cannot share blocks, from one status
// read by name, which tells all there is (what a removal frees by itself): a file changed
// since it was measured keeps no facts.
void DuplicateRun::readSharing(const std::vector<Found>& groups) {
  std::vector<std::size_t> members;
  for (const Found& group : groups) members.insert(members.end(), group.members.begin(), group.members.end());
  std::sort(members.begin(), members.end());
  std::vector<std::optional<FileFacts>> read(members.size());
  Platform::inParallel(duplicateWorkerName, members.size(), sharingChunk, static_cast<std::size_t>(finder_.workerCount()),
                       [&](std::size_t from, std::size_t to) {
                         CandidatePlaces::Cursor cursor(*places_);
                         for (std::size_t k = from; k < to; ++k) {
                           const Candidate& candidate = candidates_[members[k]];
                           const CandidatePlaces::Located at = cursor.locate(candidate.place);
                           if (at.error != 0) continue;
                           if (!mayShareBlocks(candidate.device)) {
                             struct stat info {};
                             if (::fstatat(at.folder, at.name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                                 Platform::Mounts::deviceNumber(info.st_dev) == candidate.device &&
                                 static_cast<std::uint64_t>(info.st_ino) == candidate.inode &&
                                 static_cast<std::int64_t>(info.st_size) == candidate.size &&
                                 info.st_mtim.tv_sec == candidate.modifiedSeconds &&
                                 info.st_mtim.tv_nsec == static_cast<long>(candidate.modifiedNanoseconds))
                               read[k] = FileFacts{static_cast<std::int64_t>(info.st_blocks) * 512,
                                                   static_cast<std::int64_t>(info.st_nlink), {}};
                             continue;
                           }
                           if (const auto file = OpenFile::open(candidate, at.folder, at.name, false); file && *file)
                             read[k] = FileFacts::of(**file);
                         }
                       });
  Platform::MutexLock hold(resultsLock_);
  for (std::size_t k = 0; k < members.size(); ++k)
    if (read[k]) facts_[members[k]] = std::move(*read[k]);
}

}  // namespace DiskScanKit
