#pragma once
// Where the candidates of one duplicate run are, kept apart from them so that a
// candidate is a few numbers and no path is written out until a report needs one.
//
// Two kinds of run: one over a caller's list of paths, where a candidate's place is the
// index of its path in that list (a folder below the search's root is opened from the
// root with no link followed; the folder part of any other path is walked as a path is,
// links in it followed); and one over the folders of a scanned tree, where a candidate
// is a name in one of the run's folders, each folder known by its path below the top of
// the search and opened below the top's descriptor with no link followed on the way.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "duplicates/FolderCursor.h"
#include "platform/FileDescriptor.h"

namespace DiskScanKit {

class CandidatePlaces {
 public:
  /// The places of a list of paths, which outlives this object, taken from the folder
  /// `root` when it is given.
  CandidatePlaces(const std::vector<std::string>& paths, const std::optional<std::string>& root)
      : paths_(&paths), root_(root) {}
  /// The places of a search of the folder at `top` and the folders added below it.
  explicit CandidatePlaces(std::string top) : top_(std::move(top)) {}
  CandidatePlaces(const CandidatePlaces&) = delete;
  CandidatePlaces& operator=(const CandidatePlaces&) = delete;

  /// Adds a folder by its path below the top ("" for the top itself).
  void addFolder(std::string_view below);
  /// Adds a name of the folder added last; its place. The names of one folder follow
  /// each other, and the places of later folders are larger: `nextName` goes from one
  /// name to the next, and a place tells its folder.
  std::uint64_t addName(std::string_view name);
  /// The place of the name added after the one at `place`.
  std::uint64_t nextName(std::uint64_t place) const;
  /// Opens the top folder (as a path is opened: links on the way followed), once every
  /// folder is added and before a cursor locates anything.
  void openTop();

  /// The search's root, from which a list's paths below it are opened.
  const SearchRoot& root() const { return root_; }

  /// The path of the file at `place`, as the report shows it.
  std::string path(std::uint64_t place) const;

  /// What to open a place relative to: a folder's descriptor (AT_FDCWD for a plain
  /// path) and the name, or the errno that kept the folder from opening.
  using Located = FolderPlace;

  /// Opens places one after another, keeping the folder opened last: the places of one
  /// folder cost one name lookup each instead of a walk of a whole path. One per thread.
  class Cursor {
   public:
    explicit Cursor(const CandidatePlaces& places) : places_(places), listCursor_(&places.root_) {}
    Located locate(std::uint64_t place);
    /// Whether locating `place` keeps the folder open now, so that what was located in it
    /// before can still be opened (a list's cursor never tells).
    bool keepsFolderOf(std::uint64_t place) const {
      return !places_.paths_ && folderFD_.valid() && place >= folderStart_ && place < folderEnd_;
    }

   private:
    const CandidatePlaces& places_;
    FolderCursor listCursor_;  // of a list of paths
    std::uint64_t folderStart_ = 1, folderEnd_ = 0;  // the places of the folder open: none yet
    Platform::FileDescriptor folderFD_;
    int folderError_ = 0;
  };

 private:
  const char* text(std::uint64_t at) const { return blocks_[at >> blockBits].get() + (at & blockMask); }
  std::size_t folderOf(std::uint64_t place) const;
  std::string folderPath(std::size_t folder) const;
  std::uint64_t store(std::string_view text);

  // Texts (NUL-ended) in blocks that never move, so that nothing is copied as they grow.
  static constexpr unsigned blockBits = 20;
  static constexpr std::uint64_t blockMask = (std::uint64_t{1} << blockBits) - 1;

  const std::vector<std::string>* paths_ = nullptr;  // a run over a list of paths
  SearchRoot root_;  // of a list
  std::string top_;  // of a tree
  Platform::FileDescriptor topFD_;
  int topError_ = 0;
  std::vector<std::uint64_t> folders_;  // where each folder's path below the top is, before its names
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::uint64_t used_ = 0;  // of the last block
};

}  // namespace DiskScanKit
