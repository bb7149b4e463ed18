/*
 * Checks how folders are listed in bulk: raw getdents64 records are decoded by `RecordCursor`,
 * then `attributes` reads each entry's status relative to the open folder. The decoder tests build
 * their records by hand, which allows malformed ones that a kernel would not hand out. The read
 * tests take real folders through `openFolder`, `readRecords`, the cursor and `attributes`, in
 * that order, and repeat the read until it returns 0 bytes. The last test checks that a folder
 * marked as only in the cloud refuses a thread that declines downloads.
 */
#include "platform/BulkDirectory.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Dataless.h"
#include "testsupport/Child.h"
#include "testsupport/Scratch.h"
#include "testsupport/Watchdog.h"

namespace {

using namespace Platform::BulkDirectory;

// Appends one getdents64 record; `length` 0 means the natural padded length.
void appendRecord(std::string& buffer, std::uint64_t id, unsigned char type, std::string_view name,
                  std::uint16_t length = 0, bool terminate = true) {
  // Header, name and one terminating NUL, rounded up to a multiple of 8 as the kernel pads
  // records. With a 19-byte header, "alpha" gives 19 + 5 + 1 = 25, so 32.
  const std::size_t natural = (recordHeaderSize + name.size() + 1 + 7) / 8 * 8;
  if (length == 0) length = static_cast<std::uint16_t>(natural);
  // The record is built large enough for the whole name even when a shorter `length` is asked for,
  // so that the copies below stay inside it; the last line cuts it to `length`. The zero fill also
  // supplies the name's terminator.
  std::string record(std::max<std::size_t>(length, recordHeaderSize + name.size()), '\0');
  std::memcpy(record.data(), &id, 8);
  const std::int64_t offset = 0;
  std::memcpy(record.data() + 8, &offset, 8);
  std::memcpy(record.data() + 16, &length, 2);
  record[18] = static_cast<char>(type);
  std::memcpy(record.data() + recordHeaderSize, name.data(), name.size());
  // Overwrites every byte after the name, padding included, so that no NUL is left in the record.
  if (!terminate)
    for (std::size_t i = recordHeaderSize + name.size(); i < record.size(); ++i) record[i] = 'x';
  buffer += record.substr(0, length);
}

// Collects records until the cursor stops, so the number returned tells how far it got, whether it
// met the end or a malformed record.
std::vector<Record> decodeAll(const std::string& buffer) {
  std::vector<Record> records;
  RecordCursor cursor(buffer.data(), buffer.size());
  Record record;
  while (cursor.next(record)) records.push_back(record);
  return records;
}

TEST(BulkDirectoryDecoder, ReadsRecordsInOrderWithRawNames) {
  std::string buffer;
  appendRecord(buffer, 7, 4, "alpha");
  // A lone 0xE9 byte is not valid UTF-8, so this name would change if the decoder converted or
  // checked it.
  appendRecord(buffer, 9, 8, std::string("caf\xe9", 4));
  appendRecord(buffer, 11, 8, std::string(255, 'n'));
  const auto records = decodeAll(buffer);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].listedID, 7u);
  EXPECT_EQ(records[0].listedType, 4);
  EXPECT_EQ(records[0].name, "alpha");
  EXPECT_EQ(records[1].name, std::string("caf\xe9", 4));
  EXPECT_EQ(records[2].name.size(), 255u);
}

TEST(BulkDirectoryDecoder, StopsAtMalformedRecords) {
  struct Case {
    const char* what;
    std::uint16_t badLength;
    std::size_t expected;
  };
  // 0xFFFF is this table's mark for a length of 0, swapped in below. The three records take 32
  // bytes each, so 4000 points far past the end, and 8 is less than a header.
  for (const Case& c : {Case{"length shorter than the header", 8, 1}, Case{"length zero would loop", 0xFFFF, 1},
                        Case{"length past the end", 4000, 1}}) {
    std::string buffer;
    appendRecord(buffer, 1, 8, "first");
    std::string bad;
    appendRecord(bad, 2, 8, "second");
    const std::uint16_t length = c.badLength == 0xFFFF ? 0 : c.badLength;
    // Only the length field is spoiled: the record keeps its real size and a good one follows. A
    // count of 1 thus shows that the cursor gives up at the bad record and does not look for the
    // next.
    std::memcpy(bad.data() + 16, &length, 2);
    buffer += bad;
    appendRecord(buffer, 3, 8, "third");
    EXPECT_EQ(decodeAll(buffer).size(), c.expected) << c.what;
  }
  EXPECT_TRUE(decodeAll(std::string(10, '\0')).empty()) << "a buffer shorter than one header";
}

TEST(BulkDirectoryDecoder, NameWithoutTerminatorEndsAtRecord) {
  std::string buffer;
  // The name has no NUL, so the record's length must end it: 32 - 19 - 3 leaves ten 'x' after
  // "abc", and nothing of the next record may be read into it.
  appendRecord(buffer, 1, 8, "abc", 32, /*terminate=*/false);
  appendRecord(buffer, 2, 8, "next");
  const auto records = decodeAll(buffer);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].name, std::string("abc") + std::string(32 - recordHeaderSize - 3, 'x'));
  EXPECT_EQ(records[1].name, "next");
}

// Reads a whole folder through the platform calls, keyed by name.
std::map<std::string, Entry> readFolder(const std::string& path, int* failure = nullptr) {
  // `failure` is written only when a call fails, so a caller has to set it to 0 first. Entries
  // read before a failure are still returned.
  std::map<std::string, Entry> entries;
  const auto fd = openFolder(path.c_str());
  if (!fd) {
    if (failure) *failure = fd.error();
    return entries;
  }
  std::vector<char> buffer(4096);
  for (;;) {
    // One call returns as many records as fit in the buffer; 0 bytes means the folder is at its
    // end, so the loop must go on until then.
    const auto n = readRecords(fd->get(), buffer.data(), buffer.size());
    if (!n && failure) *failure = n.error();
    if (!n || *n == 0) break;
    RecordCursor cursor(buffer.data(), *n);
    Record record;
    while (cursor.next(record)) {
      if (isDotOrDotDot(record.name)) continue;
      Entry entry = attributes(fd->get(), record);
      entries[std::string(entry.name)] = entry;
    }
  }
  return entries;
}

TEST(BulkDirectoryRead, ReportsAttributesFromStatx) {
  Testing::ScratchFolder scratch;
  scratch.write("file", std::string(10000, 'a'));
  scratch.folder("sub/inner1");
  scratch.folder("sub/inner2");
  ASSERT_EQ(::link((scratch / "file").c_str(), (scratch / "second").c_str()), 0);
  ASSERT_EQ(::symlink("file", (scratch / "link").c_str()), 0);
  // The length is given because the name is raw bytes: 3 + 2 + 4 = 9, the two in the middle never
  // valid in UTF-8.
  const std::string odd("bad\xff\xfename", 9);
  scratch.write(odd, "x");

  const auto entries = readFolder(scratch.path());
  // The five are file, second, link, sub and the oddly named one; the folders inside sub are not
  // listed, as a read goes one level deep.
  ASSERT_EQ(entries.size(), 5u);

  struct stat fileStatus, rootStatus;
  ASSERT_EQ(::lstat((scratch / "file").c_str(), &fileStatus), 0);
  ASSERT_EQ(::stat(scratch.path().c_str(), &rootStatus), 0);
  const Entry& file = entries.at("file");
  EXPECT_EQ(file.error, 0);
  EXPECT_EQ(file.objectType, 1u);
  EXPECT_EQ(file.fileID, fileStatus.st_ino);
  EXPECT_EQ(file.device, rootStatus.st_dev);
  EXPECT_EQ(file.linkCount, 2u);
  EXPECT_EQ(file.allocatedSize, static_cast<std::int64_t>(fileStatus.st_blocks) * 512);
  EXPECT_GT(file.allocatedSize, 0);

  const Entry& sub = entries.at("sub");
  EXPECT_EQ(sub.objectType, folderType);
  // Many file systems count a folder's own "." and each subfolder's ".." as links, which would
  // make 4 here.
  EXPECT_EQ(sub.linkCount, 1u) << "a folder's subfolders must not look like hard links";
  EXPECT_EQ(sub.allocatedSize, 0) << "folders report no allocated size";
  EXPECT_EQ(sub.mountStatus, 0u);

  EXPECT_EQ(entries.at("link").objectType, 5u) << "links are not followed";
  EXPECT_EQ(entries.count(odd), 1u) << "names are the raw bytes listed";
}

// The live updates find a file's other names from listings alone: the listing must
// number every entry but a mount point as its status does, and say which are folders.
TEST(BulkDirectoryRead, TheListingNumbersAndKindsEntriesAsTheirStatusDoes) {
  Testing::ScratchFolder scratch;
  const std::string file = scratch.write("in/file", "x");
  ASSERT_EQ(::link(file.c_str(), (scratch / "in/second").c_str()), 0);
  ASSERT_EQ(::symlink(file.c_str(), (scratch / "in/link").c_str()), 0);
  scratch.folder("in/sub");
  // Enough other entries to take several listing calls.
  for (int i = 0; i < 2000; ++i) scratch.write("in/other-with-a-longer-name-" + std::to_string(i));

  auto fd = openFolder((scratch / "in").c_str());
  ASSERT_TRUE(fd);
  std::vector<char> buffer(4096);
  int seen = 0;
  for (;;) {
    const auto n = readRecords(fd->get(), buffer.data(), buffer.size());
    ASSERT_TRUE(n);
    if (*n == 0) break;
    RecordCursor cursor(buffer.data(), *n);
    Record record;
    while (cursor.next(record)) {
      if (isDotOrDotDot(record.name)) continue;
      const Entry entry = attributes(fd->get(), record);
      ASSERT_EQ(entry.error, 0) << record.name;
      // The answer is optional, as a file system may leave the type of an entry unknown; then
      // there is nothing to compare.
      if (const std::optional<bool> folder = listsFolder(record)) {
        EXPECT_EQ(*folder, entry.objectType == folderType) << record.name;
      }
      // Folders are left out because one may be a mount point, where the listing gives the number
      // of the folder underneath and the status that of the mounted root.
      if (entry.objectType != folderType) {
        EXPECT_EQ(record.listedID, entry.fileID) << record.name;
      }
      ++seen;
    }
  }
  // The 2000 numbered files plus file, second, link and sub; the count also shows that no record
  // was lost or repeated between calls.
  EXPECT_EQ(seen, 2004);
}

TEST(BulkDirectoryRead, ReportsMountRootsIncludingBindMounts) {
  if (!Testing::canUseMountNamespaces()) GTEST_SKIP() << "mount namespaces are refused here";
  Testing::ScratchFolder scratch;
  scratch.folder("source/inside");
  scratch.folder("bound");
  scratch.folder("tmpfs");
  scratch.folder("plain");
  // Statuses 10 to 12 tell which step of the set-up failed, 20 to 24 which expectation did not
  // hold.
  const int status = Testing::inChild([&] {
    if (!Testing::enterPrivateMountNamespace()) return 10;
    if (::mount((scratch / "source").c_str(), (scratch / "bound").c_str(), nullptr, MS_BIND, nullptr) != 0) return 11;
    if (::mount("tmpfs", (scratch / "tmpfs").c_str(), "tmpfs", 0, nullptr) != 0) return 12;
    const auto entries = readFolder(scratch.path());
    struct stat rootStatus;
    ::stat(scratch.path().c_str(), &rootStatus);
    if (!(entries.at("bound").mountStatus & mountPointBit)) return 20;
    // This is why comparing device numbers cannot find every mount: the bind mount shows the same
    // device as its parent, and only the mount bit tells it apart. The tmpfs below differs in
    // both.
    if (entries.at("bound").device != rootStatus.st_dev) return 21;  // a bind mount keeps the device
    if (!(entries.at("tmpfs").mountStatus & mountPointBit)) return 22;
    if (entries.at("tmpfs").device == rootStatus.st_dev) return 23;
    if (entries.at("plain").mountStatus != 0) return 24;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(BulkDirectoryRead, FailedAttributeReadIsAnEntryError) {
  Testing::ScratchFolder scratch;
  scratch.write("present");
  const auto fd = openFolder(scratch.path().c_str());
  ASSERT_TRUE(fd);
  std::string buffer;
  // The folder holds no such file, so the record stands for an entry deleted after it was listed
  // but before its status was read.
  appendRecord(buffer, 1, 8, "vanished");
  RecordCursor cursor(buffer.data(), buffer.size());
  Record record;
  ASSERT_TRUE(cursor.next(record));
  const Entry entry = attributes(fd->get(), record);
  // The failure stays with the one entry, which keeps its name and a link count of 1, so a caller
  // can report it and go on with the rest of the folder.
  EXPECT_EQ(entry.error, ENOENT);
  EXPECT_EQ(entry.name, "vanished");
  EXPECT_EQ(entry.linkCount, 1u);
}

TEST(Dataless, MarkedFolderRefusesReadsOnlyWhereDownloadsAreDeclined) {
  Testing::Watchdog watchdog(30, "declined downloads");
  Testing::ScratchFolder scratch;
  scratch.write("cloud/a");
  ASSERT_TRUE(Platform::Dataless::markOnlyInTheCloud(scratch / "cloud"));
  EXPECT_FALSE(Platform::Dataless::downloadsDeclined());

  int failure = 0;
  EXPECT_EQ(readFolder(scratch / "cloud", &failure).size(), 1u) << "a thread that may download reads it";
  EXPECT_EQ(failure, 0);

  // The policy belongs to the thread that sets it, so it is set on a thread of its own and ends
  // with it. `join` comes before `failure` is read, as the thread writes to it.
  std::thread([&] {
    Platform::Dataless::setDownloadsDeclined(true);
    readFolder(scratch / "cloud", &failure);
  }).join();
  EXPECT_EQ(failure, EDEADLK);
  EXPECT_FALSE(Platform::Dataless::downloadsDeclined()) << "the policy is per thread";

  Platform::Dataless::clearMarks();
  // Without this reset the EDEADLK from before would remain, because a successful read leaves
  // `failure` untouched.
  failure = 0;
  std::thread([&] {
    // A new thread starts without the policy, so it must decline again; otherwise the read would
    // succeed even if the marks were still there.
    Platform::Dataless::setDownloadsDeclined(true);
    readFolder(scratch / "cloud", &failure);
  }).join();
  EXPECT_EQ(failure, 0);
}

}  // namespace
