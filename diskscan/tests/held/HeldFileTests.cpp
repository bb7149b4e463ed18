/*
 * Pins down the JSON form of a held file and its equality. Records go through encodeList to text
 * and back through decodeList, and both give an empty result instead of a partial one when a text
 * or value does not fit. The executable is the one optional field: it is left out when absent, and
 * a null is read as absent.
 */
#include "diskscan/HeldFile.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace DiskScanKit {
namespace {

// The values strain the encoding: a byte count past 32 bits (4294967296 + 512 = 4294967808), a
// negative device, the largest 64-bit inode, which a double could not hold exactly, and a path
// with quotes, a backslash, accents and a line break.
HeldFile sample() {
  return HeldFile{.pid = 812, .program = "dasd", .executable = "/usr/libexec/dasd", .user = 0,
                  .bytes = 4294967296 + 512, .device = -16777214, .inode = 18446744073709551615ULL,
                  .path = "/private/var/db/\"quoted\"\\ \xC3\xA9t\xC3\xA9\n.log"};
}

TEST(HeldFile, EncodesTheKeysInOrderCompactWithSlashesAsTheyStand) {
  HeldFile without = sample();
  without.executable.reset();
  without.path = "/a/b";
  EXPECT_EQ(HeldFile::encodeList({without}),
            R"([{"pid":812,"program":"dasd","user":0,"bytes":4294967808,"device":-16777214,)"
            R"("inode":18446744073709551615,"path":"/a/b"}])");
  EXPECT_EQ(HeldFile::encodeList({}), "[]");
}

TEST(HeldFile, RoundTripsEveryFieldAndAnAbsentExecutable) {
  HeldFile without = sample();
  without.executable.reset();
  const std::vector<HeldFile> files{sample(), without};
  const auto json = HeldFile::encodeList(files);
  ASSERT_TRUE(json);
  // No text in the sample contains these letters, so a hit could only be an absent executable
  // written out as null.
  EXPECT_EQ(json->find("null"), std::string::npos);
  EXPECT_EQ(HeldFile::decodeList(*json), files);
}

TEST(HeldFile, ReadsExtraKeysAndAMissingOrNullExecutable) {
  const auto files = HeldFile::decodeList(
      R"([{"path":"/x","inode":7,"device":1,"bytes":512,"user":501,"program":"p","pid":9,"extra":[1]},)"
      R"({"pid":9,"program":"p","executable":null,"user":501,"bytes":512,"device":1,"inode":7,"path":"/x"}])");
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0], (HeldFile{.pid = 9, .program = "p", .executable = std::nullopt, .user = 501, .bytes = 512, .device = 1, .inode = 7, .path = "/x"}));
  EXPECT_EQ((*files)[0], (*files)[1]);
}

// Each row that is a list of objects breaks one rule and is otherwise complete, so its refusal
// points to that rule. The pid 2147483648 is one more than a signed 32-bit number holds.
TEST(HeldFile, RefusesWhatIsNotAListOfHeldFiles) {
  const std::string good = R"("pid":1,"program":"p","user":0,"bytes":0,"device":0,"inode":0,"path":"/x")";
  const std::pair<const char*, std::string> rows[] = {
      {"empty data", ""},
      {"not JSON", "[{"},
      {"an object", "{" + good + "}"},
      {"a list of numbers", "[1]"},
      {"a missing key", R"([{"pid":1,"program":"p","user":0,"bytes":0,"device":0,"inode":0}])"},
      {"a text for a number", R"([{"pid":"1","program":"p","user":0,"bytes":0,"device":0,"inode":0,"path":"/x"}])"},
      {"a fraction", R"([{"pid":1.5,"program":"p","user":0,"bytes":0,"device":0,"inode":0,"path":"/x"}])"},
      {"pid past 32 bits", R"([{"pid":2147483648,"program":"p","user":0,"bytes":0,"device":0,"inode":0,"path":"/x"}])"},
      {"negative user", R"([{"pid":1,"program":"p","user":-1,"bytes":0,"device":0,"inode":0,"path":"/x"}])"},
      {"negative inode", R"([{"pid":1,"program":"p","user":0,"bytes":0,"device":0,"inode":-1,"path":"/x"}])"},
      {"a NUL in the path", R"([{"pid":1,"program":"p","user":0,"bytes":0,"device":0,"inode":0,"path":"/x\u0000y"}])"},
      {"a number for the executable", "[{" + good + R"(,"executable":3}])"},
  };
  for (const auto& [what, json] : rows) EXPECT_FALSE(HeldFile::decodeList(json)) << what;
}

TEST(HeldFile, ATextThatIsNotUTF8CannotBeEncoded) {
  HeldFile file = sample();
  // The byte FF occurs nowhere in valid UTF-8. The whole list is refused; the byte is not replaced
  // or dropped.
  file.program = "bad\xFF";
  EXPECT_FALSE(HeldFile::encodeList({file}));
}

TEST(HeldFile, EqualAndHashedByEveryField) {
  const HeldFile base = sample();
  // One copy for each field, so a field left out of the comparison leaves its copy equal to the
  // base and the set below smaller than 1 + 8.
  std::vector<HeldFile> changed(8, base);
  changed[0].pid++;
  changed[1].program += "x";
  changed[2].executable.reset();
  changed[3].user++;
  changed[4].bytes++;
  changed[5].device++;
  changed[6].inode--;
  changed[7].path.clear();
  std::unordered_set<HeldFile> set{base};
  for (const HeldFile& other : changed) {
    EXPECT_NE(other, base);
    set.insert(other);
  }
  EXPECT_EQ(set.size(), 9u);
  EXPECT_EQ(set.count(sample()), 1u);
}

}  // namespace
}  // namespace DiskScanKit
