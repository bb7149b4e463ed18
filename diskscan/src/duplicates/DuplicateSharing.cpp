// The block-sharing facts of the files that their samples settled (whole small files):
// they are never opened again, so their facts are read here, between the stages.
#include <algorithm>

#include "duplicates/DuplicateRun.h"
#include "platform/Thread.h"

namespace DiskScanKit {

namespace {

constexpr std::size_t sharingChunk = 64;

}  // namespace

// Read through checked descriptors: a file changed since it was measured keeps no facts.
// Each worker writes only the candidates it was handed.
void DuplicateRun::readSharing(const std::vector<Group>& groups) {
  std::vector<std::size_t> members;
  for (const Group& group : groups) members.insert(members.end(), group.begin(), group.end());
  std::sort(members.begin(), members.end());
  Platform::inParallel(duplicateWorkerName, members.size(), sharingChunk, static_cast<std::size_t>(finder_.workerCount()),
                       [&](std::size_t from, std::size_t to) {
                         FolderCursor cursor;
                         for (std::size_t k = from; k < to; ++k) {
                           Candidate& candidate = candidates_[members[k]];
                           if (const auto file = OpenFile::open(candidate, false, &cursor); file && *file)
                             candidate.sharing = BlockSharing::readOpen((*file)->fd());
                         }
                       });
}

}  // namespace DiskScanKit
