/*
 * Tests a move-only folder listing that takes over an open descriptor. over() turns the descriptor
 * into a stream, or closes it and reports an errno value; next() then hands out one entry per
 * call. Moving a stream passes the descriptor along, and it closes with the stream that holds it
 * last.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/DirectoryStream.h"
#include "testsupport/Scratch.h"

namespace {
using Platform::DirectoryStream;
using Platform::FileDescriptor;

static_assert(!std::is_copy_constructible_v<DirectoryStream> && !std::is_copy_assignable_v<DirectoryStream>,
              "a copy would close the listing twice");
static_assert(std::is_nothrow_move_constructible_v<DirectoryStream>);

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

FileDescriptor openFolder(const std::string& path) {
  return FileDescriptor(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

TEST(DirectoryStream, ListsTheChildrenAndClosesOnceWhereverItMoved) {
  Testing::ScratchFolder scratch;
  scratch.write("a");
  scratch.folder("b");
  auto opened = DirectoryStream::over(openFolder(scratch.path()));
  ASSERT_TRUE(opened) << opened.errorText();
  DirectoryStream listing = std::move(opened).value();
  const int fd = listing.fd();
  {
    DirectoryStream moved = std::move(listing);
    EXPECT_EQ(moved.fd(), fd);
    std::vector<std::string> names;
    for (;;) {
      const auto entry = moved.next();
      ASSERT_TRUE(entry) << entry.errorText();
      // Null marks the end of the folder, while a failed read arrives as an error, so a listing
      // cut short is not mistaken for a full one.
      if (*entry == nullptr) break;
      names.emplace_back((*entry)->d_name);
    }
    // Folders have no fixed order, hence the sort. Exactly two names also means that "." and ".."
    // are left out.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(isOpen(fd));
  }
  EXPECT_FALSE(isOpen(fd)) << "closed by the stream it moved to";
}

TEST(DirectoryStream, RefusesWhatIsNoFolderAndClosesIt) {
  Testing::ScratchFolder scratch;
  EXPECT_EQ(DirectoryStream::over(FileDescriptor()).error(), EBADF);
  FileDescriptor file(::open(scratch.write("file").c_str(), O_RDONLY | O_CLOEXEC));
  // Noted before the move, because file gives the descriptor away in the next call.
  const int fd = file.get();
  EXPECT_EQ(DirectoryStream::over(std::move(file)).error(), ENOTDIR);
  EXPECT_FALSE(isOpen(fd));
}

}  // namespace
