#pragma once
// Scratch folders for tests. The path rules spell /tmp, /var and /etc under /private,
// so fixtures never live there: the base is $KELVRA_SCRATCH, or /srv/kelvra-tests.
#include <string>
#include <string_view>

namespace Testing {

/// The base folder of every scratch folder (created on first use, mode 0755).
std::string scratchBase();

/// A fresh folder below `scratchBase()` named after the running test, removed with
/// everything in it (links not followed, read-only and immutable bits ignored) when the
/// object goes.
class ScratchFolder {
 public:
  ScratchFolder();
  /// A fresh folder named `name` (not the test's name) with the process id and a count:
  /// for paths that must stay short, such as a socket's, which may hold 107 bytes.
  explicit ScratchFolder(std::string_view name);
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::string& path() const { return path_; }
  /// `path()` + "/" + relative.
  std::string operator/(std::string_view relative) const;

  /// Writes `contents` to `relative` (parents created), returns the full path.
  std::string write(std::string_view relative, std::string_view contents = "") const;
  /// Makes the folder `relative` with its parents, returns the full path.
  std::string folder(std::string_view relative) const;

 private:
  std::string path_;
};

/// Removes a tree without following links; errors are ignored.
void removeTree(const std::string& path);

}  // namespace Testing
