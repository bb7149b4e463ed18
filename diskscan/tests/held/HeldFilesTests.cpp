// The held-files search over real child processes that hold real deleted files.
#include "diskscan/HeldFiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <tuple>

#include "testsupport/Scratch.h"

namespace DiskScanKit {

// The test library finds this by the namespace of HeldFile, so it stands outside the unnamed
// namespace; failed comparisons then show the fields.
void PrintTo(const HeldFile& file, std::ostream* out) {
  *out << "{" << file.pid << " " << file.program << " " << file.executable.value_or("(none)") << " " << file.user
       << " " << file.bytes << " " << file.device << " " << file.inode << " " << file.path << "}";
}

namespace {

// A forked child that holds what the parent had open at the fork until it is killed;
// named `name` before the constructor returns.
class Holder {
 public:
  // The pipe serves as a signal. The child sets its name and then closes its writing end; with the
  // parent's end closed too, the parent's read returns 0, the end of the pipe. If the parent kept
  // its own writing end open, the read would wait forever.
  explicit Holder(const char* name = nullptr) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (name != nullptr) ::prctl(PR_SET_NAME, name);
      ::close(ready[0]);
      ::close(ready[1]);  // the parent reads the end of the pipe
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte;
    EXPECT_EQ(::read(ready[0], &byte, 1), 0);
    ::close(ready[0]);
  }
  // Waiting after the kill removes the process entry as well, so the files are released and no
  // dead child is left for later searches to list.
  ~Holder() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // A copy would kill and wait for the same process id a second time.
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// A file of `allocated` bytes on disk (`length` long when larger, the rest a hole), open
// for reading and writing and already deleted when `deleted`.
struct Opened {
  int fd;
  std::int64_t bytes;  // what the file system reports as allocated
  HeldFile key;        // only device and inode are set
};
// O_CLOEXEC acts at an exec, not at a fork, so a Holder made afterwards still inherits the
// descriptor. posix_fallocate reserves real blocks, while ftruncate only moves the end and leaves
// a hole. Unlinking removes the name, but the file lives on as long as a descriptor is open.
Opened openFile(const Testing::ScratchFolder& scratch, const std::string& name, off_t allocated, off_t length = 0,
                bool deleted = true) {
  const std::string path = scratch / name;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::posix_fallocate(fd, 0, allocated), 0);
  if (length > allocated) {
    EXPECT_EQ(::ftruncate(fd, length), 0);
  }
  if (deleted) {
    EXPECT_EQ(::unlink(path.c_str()), 0);
  }
  struct stat info {};
  EXPECT_EQ(::fstat(fd, &info), 0);
  HeldFile key;
  // Keeps the low 32 bits of the device number and reads them as signed, so a number with the top
  // bit set becomes negative.
  key.device = static_cast<std::int32_t>(static_cast<std::uint32_t>(info.st_dev));
  key.inode = info.st_ino;
  // st_blocks counts units of 512 bytes whatever the block size of the file system. The size is
  // measured because the file system may allocate more than was asked for.
  return Opened{fd, static_cast<std::int64_t>(info.st_blocks) * 512, key};
}

bool sameFile(const HeldFile& a, const HeldFile& b) { return a.device == b.device && a.inode == b.inode; }

// HeldFiles::find looks at the whole machine, so its results are cut down to the test's own
// children, in their given order.
std::vector<HeldFile> of(const std::vector<HeldFile>& files, std::set<pid_t> pids) {
  std::vector<HeldFile> kept;
  std::copy_if(files.begin(), files.end(), std::back_inserter(kept), [&](const HeldFile& f) { return pids.count(f.pid); });
  return kept;
}

TEST(HeldFiles, OneFileOnTwoDescriptorsIsOneRecordWithItsProcessDescribed) {
  Testing::ScratchFolder scratch;
  const Opened file = openFile(scratch, "log", 1 << 20);
  const int second = ::dup(file.fd);
  // Forked while both descriptors are open, so the child has both. The parent then closes its own,
  // which leaves the child as the holder.
  const Holder holder("holder one");
  ::close(file.fd);
  ::close(second);

  const auto held = HeldFiles::held(holder.pid(), 0);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_TRUE(sameFile(held[0], file.key));
  EXPECT_EQ(held[0].pid, holder.pid());
  EXPECT_EQ(held[0].program, "holder one");
  // The child was forked without an exec, so it runs the same program file as the test.
  EXPECT_EQ(held[0].executable, HeldFiles::describe(::getpid()).executable);
  // The child has the user of the test, so this expects the tests to run as root.
  EXPECT_EQ(held[0].user, 0u);
  EXPECT_EQ(held[0].bytes, file.bytes);
  EXPECT_EQ(held[0].path, scratch / "log") << "the last path, without the system's deleted mark";

  EXPECT_EQ(of(HeldFiles::find(0, 30), {holder.pid()}), held);
}

TEST(HeldFiles, AFileHeldByTwoProcessesIsFoundOnceUnderTheEarlierListed) {
  Testing::ScratchFolder scratch;
  const Opened file = openFile(scratch, "shared", 1 << 20);
  const Holder first, second;
  ::close(file.fd);

  EXPECT_EQ(HeldFiles::held(first.pid(), 0).size(), 1u);
  EXPECT_EQ(HeldFiles::held(second.pid(), 0).size(), 1u);
  // Process ids can wrap around, so the later child need not have the larger one; the expected
  // owner is taken from the order that processes() gives.
  const auto order = HeldFiles::processes();
  const auto at = [&](pid_t pid) { return std::find(order.begin(), order.end(), pid); };
  const pid_t earlier = at(first.pid()) < at(second.pid()) ? first.pid() : second.pid();
  const auto found = of(HeldFiles::find(0, 30), {first.pid(), second.pid()});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].pid, earlier);
}

TEST(HeldFiles, KeepsOnlyDeletedRegularFilesOfAtLeastTheThresholdByAllocatedSize) {
  Testing::ScratchFolder scratch;
  const Opened small = openFile(scratch, "small", 64 << 10);
  // One GiB long but with only 64 KiB allocated, so a search that went by length would let it pass
  // every threshold below.
  const Opened sparse = openFile(scratch, "sparse", 64 << 10, off_t{1} << 30);
  const Opened named = openFile(scratch, "named", 1 << 20, 0, false);
  const Opened large = openFile(scratch, "large", 1 << 20);
  ASSERT_EQ(sparse.bytes, small.bytes) << "only the allocated blocks count";
  const std::string folderPath = scratch.folder("folder");
  // Opened before it is removed, so the child holds a deleted folder: deleted, but not a regular
  // file.
  const int folder = ::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::rmdir(folderPath.c_str()), 0);
  int pipeFds[2], sockets[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  const Holder holder;
  for (int fd : {small.fd, sparse.fd, named.fd, large.fd, folder, pipeFds[0], pipeFds[1], sockets[0], sockets[1]})
    ::close(fd);

  const auto keys = [&](std::int64_t minimum) {
    std::vector<std::pair<std::int64_t, std::uint64_t>> found;
    for (const HeldFile& file : HeldFiles::held(holder.pid(), minimum)) found.emplace_back(file.bytes, file.inode);
    return found;
  };
  using Row = std::vector<std::pair<std::int64_t, std::uint64_t>>;
  EXPECT_EQ(keys(0), (Row{{small.bytes, small.key.inode}, {sparse.bytes, sparse.key.inode}, {large.bytes, large.key.inode}}))
      << "in the order of the descriptors, never the named file, the folder, the pipe or the sockets";
  EXPECT_EQ(keys(small.bytes + 1), (Row{{large.bytes, large.key.inode}}));
  EXPECT_EQ(keys(large.bytes), (Row{{large.bytes, large.key.inode}})) << "exactly at the threshold";
  EXPECT_EQ(keys(large.bytes + 1), Row{});
}

TEST(HeldFiles, FindListsLargestFirstThenByProcessId) {
  Testing::ScratchFolder scratch;
  std::vector<std::unique_ptr<Holder>> holders;
  std::set<pid_t> pids;
  for (const auto& [name, size] : {std::pair{"b", 1 << 20}, {"a", 2 << 20}, {"c", 1 << 20}, {"d", 1 << 20}}) {
    const Opened file = openFile(scratch, name, size);
    // Forked while this round's file is open. The file is closed in the parent before the next
    // round, so each child holds just one of the four.
    holders.push_back(std::make_unique<Holder>());
    pids.insert(holders.back()->pid());
    ::close(file.fd);
  }
  const auto found = of(HeldFiles::find(0, 30), pids);
  ASSERT_EQ(found.size(), 4u);
  EXPECT_TRUE(std::is_sorted(found.begin(), found.end(), [](const HeldFile& a, const HeldFile& b) {
    // Swapping a and b in the first place sorts sizes downwards while ids go upwards. With 2 MiB
    // in a and 1 MiB in b, 1 < 2 puts a first; with equal sizes the smaller pid comes first.
    return std::tie(b.bytes, a.pid) < std::tie(a.bytes, b.pid);
  }));
  EXPECT_GT(found[0].bytes, found[1].bytes);

  // A deadline of zero returns without waiting for the worker, with some of it or none.
  const auto hurried = of(HeldFiles::find(0, 0), pids);
  for (const HeldFile& file : hurried) EXPECT_NE(std::find(found.begin(), found.end(), file), found.end());
}

TEST(HeldFiles, DescribesAProcessThatIsGoneByItsId) {
  pid_t gone = ::fork();
  // _exit leaves without running the parent's exit handlers or writing its buffered output again.
  // The wait that follows frees the process id, so nothing is left to describe.
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const auto description = HeldFiles::describe(gone);
  EXPECT_EQ(description.program, "Process " + std::to_string(gone));
  EXPECT_FALSE(description.executable);
  EXPECT_EQ(description.user, 4294967295u);
  EXPECT_FALSE(HeldFiles::uniqueID(gone));
  EXPECT_TRUE(HeldFiles::held(gone, 0).empty());
}

TEST(HeldFiles, ANamelessProcessIsCalledAfterItsExecutable) {
  const Holder nameless("");
  const auto description = HeldFiles::describe(nameless.pid());
  ASSERT_TRUE(description.executable);
  // If the path had no slash, rfind would give npos, and adding 1 wraps to 0, which takes the
  // whole text.
  EXPECT_EQ(description.program, description.executable->substr(description.executable->rfind('/') + 1));
}

TEST(HeldFiles, TheIdentityOfAProcessIsStableAndItsOwn) {
  const Holder one;
  const auto first = HeldFiles::uniqueID(one.pid());
  ASSERT_TRUE(first);
  EXPECT_EQ(HeldFiles::uniqueID(one.pid()), first);
  // Equality is allowed, so the two may share a value.
  EXPECT_LE(HeldFiles::uniqueID(::getpid()), first) << "the test started before its child";
}

// lsof's list of open files with no link left, as (pid, device, inode) for `pids`.
std::set<std::tuple<pid_t, std::int32_t, std::uint64_t>> lsofList(const std::set<pid_t>& pids) {
  std::string list;
  for (pid_t pid : pids) list += (list.empty() ? "" : ",") + std::to_string(pid);
  std::set<std::tuple<pid_t, std::int32_t, std::uint64_t>> found;
  FILE* output = ::popen(("lsof -nP +L1 -a -p " + list + " -F pDi 2>/dev/null").c_str(), "r");
  if (output == nullptr) return found;
  pid_t pid = 0;
  std::int32_t device = 0;
  char line[512];
  while (std::fgets(line, sizeof line, output) != nullptr) {
    // Each line is a letter, a value and a line break: "p812\n" gives the field "812".
    const std::string field(line + 1, std::strlen(line + 1) - 1);
    if (line[0] == 'p') pid = std::stoi(field);
    // The device number in hex, as stat gives it.
    if (line[0] == 'D') device = static_cast<std::int32_t>(static_cast<std::uint32_t>(std::stoull(field, nullptr, 16)));
    // An inode line completes an entry, using the process and device read on earlier lines. The
    // set merges a file that is open on several descriptors.
    if (line[0] == 'i') found.emplace(pid, device, std::stoull(field));
  }
  ::pclose(output);
  return found;
}

TEST(HeldFiles, AgreesWithLsof) {
  if (::access("/usr/bin/lsof", X_OK) != 0) GTEST_SKIP() << "lsof is not installed (scripts/setup installs it)";
  Testing::ScratchFolder scratch;
  const Opened one = openFile(scratch, "one", 1 << 20);
  // Forked before the second file is opened, so it holds one file while `second` holds two: three
  // entries in all.
  const Holder first;
  const Opened two = openFile(scratch, "two", 64 << 10, 1 << 24);
  const Holder second;
  ::close(one.fd);
  ::close(two.fd);

  std::set<std::tuple<pid_t, std::int32_t, std::uint64_t>> ours;
  for (pid_t pid : {first.pid(), second.pid()})
    for (const HeldFile& file : HeldFiles::held(pid, 0)) ours.emplace(file.pid, file.device, file.inode);
  EXPECT_EQ(ours.size(), 3u);
  EXPECT_EQ(lsofList({first.pid(), second.pid()}), ours);
}

}  // namespace
}  // namespace DiskScanKit
