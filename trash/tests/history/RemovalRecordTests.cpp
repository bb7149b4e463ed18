/*
 * Fixes the stored JSON form of a removal record and what the decoder accepts. One sample record
 * is encoded and compared character by character, then read back, altered or broken to show what
 * survives and which key an error names. The last cases cover the receipt that an item gives back
 * and the sums of a trash outcome.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "trash/RemovalRecord.h"
#include "trash/TrashOutcome.h"

namespace {
using TrashKit::RemovalRecord;
using TrashKit::TrashReceipt;

const Platform::Uuid recordID = *Platform::Uuid::parse("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");

RemovalRecord sample() {
  RemovalRecord record;
  record.id = recordID;
  // The fraction .789 tells cutting from rounding: rounded, the stored time would end in :04.
  record.date = Platform::Date::fromUnix(1797308163.789);  // 04:16:03.789Z
  record.subject = "Big files";
  // The dock data contains a zero byte, so the string needs its length given; built from the
  // literal alone it would be empty.
  record.items.push_back({"/Users/ann/Movies/a b.mov", "/Users/ann/.Trash/a b.mov", 3, false, 42, std::nullopt,
                          std::string("\x00\x01\xfe", 3)});
  record.items.push_back({"/Applications/Tool.app", "/Users/ann/.Trash/Tool.app", 5, true, std::nullopt,
                          Platform::Date::fromUnix(1797308200.5), std::nullopt});
  return record;
}

TEST(RemovalRecord, StoredFormHasSortedKeysWholeSecondsBase64AndNoAbsentFields) {
  // The whole text is compared, so key order, indentation and the absence of a final newline are
  // all part of the format. The id was parsed from lower case and is written in upper case. The
  // second item has no inode or dock and so has no such keys, not nulls.
  EXPECT_EQ(sample().encoded(), R"({
  "date": "2026-12-15T04:16:03Z",
  "formatVersion": 1,
  "id": "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B",
  "items": [
    {
      "bytes": 3,
      "dock": "AAH+",
      "inode": 42,
      "isDirectory": false,
      "originalPath": "/Users/ann/Movies/a b.mov",
      "trashedPath": "/Users/ann/.Trash/a b.mov"
    },
    {
      "bytes": 5,
      "isDirectory": true,
      "originalPath": "/Applications/Tool.app",
      "restored": "2026-12-15T04:16:40Z",
      "trashedPath": "/Users/ann/.Trash/Tool.app"
    }
  ],
  "subject": "Big files"
})");
}

TEST(RemovalRecord, ReadsBackWhatItWroteLessTheFractionOfItsDates) {
  RemovalRecord record = sample();
  record.knownGone = 1;
  record.source = "Large files";
  const RemovalRecord back = RemovalRecord::decoded(record.encoded());
  record.date = Platform::Date::fromUnix(1797308163);
  record.items[1].restored = Platform::Date::fromUnix(1797308200);
  EXPECT_EQ(back, record);
  // The total is 3 + 5 and includes the restored item and the one counted in `knownGone`.
  EXPECT_EQ(back.bytes(), 8);
}

// JSON text must be UTF-8, so a bad byte is written as the replacement character U+FFFD, and the
// exact bytes go beside it under a second key. That key appears only for the field that needs it,
// here `originalPath` and not `trashedPath`.
TEST(RemovalRecord, PathsThatAreNotUTF8AreWrittenAndReadBackExactly) {
  RemovalRecord record = sample();
  record.items[0].originalPath = "/Users/ann/caf\xe9.txt";  // Latin-1, not UTF-8
  record.subject = std::string("bad \xff");
  const std::string stored = record.encoded();
  const auto json = nlohmann::json::parse(stored);  // still valid JSON text
  EXPECT_EQ(json["items"][0]["originalPath"], "/Users/ann/caf\xEF\xBF\xBD.txt");
  EXPECT_TRUE(json["items"][0].contains("originalPathBytes"));
  EXPECT_FALSE(json["items"][0].contains("trashedPathBytes"));
  const RemovalRecord back = RemovalRecord::decoded(stored);
  EXPECT_EQ(back.items[0].originalPath, record.items[0].originalPath);
  EXPECT_EQ(back.subject, record.subject);
}

TEST(RemovalRecord, BytesKeyIsIgnoredWhenItDoesNotStandForTheText) {
  // Someone edited the text: the exact bytes no longer describe it, so the text wins.
  const std::string stored = R"({"date":"2026-12-15T04:16:03Z","formatVersion":1,
    "id":"6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B","items":[{"bytes":1,"isDirectory":false,
    "originalPath":"/a","originalPathBytes":"L2Fi/w==","trashedPath":"/t"}]})";
  EXPECT_EQ(RemovalRecord::decoded(stored).items[0].originalPath, "/a");
}

TEST(RemovalRecord, RefusesWhatItCannotUse) {
  const std::string head = R"({"date":"2026-12-15T04:16:03Z","id":"6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B",)";
  // Left without its closing brace so that a row can append a key. Appending "isDirectory":1
  // repeats a key, and the parser keeps the later value, so the row tests a number where a boolean
  // belongs.
  const std::string item = R"("bytes":1,"isDirectory":false,"originalPath":"/a","trashedPath":"/t")";
  struct Case {
    std::string json;
    std::string key;
  };
  // The key is empty when the text is not a JSON object at all, and otherwise names the field that
  // is missing or has a bad value. A path with a NUL character is refused because no file path can
  // contain one.
  const Case cases[] = {
      {"{not json", ""},
      {"[1]", ""},
      {head + R"("formatVersion":1})", "items"},
      {head + R"("items":[]})", "formatVersion"},
      {R"({"formatVersion":1,"id":"nope","date":"2026-12-15T04:16:03Z","items":[]})", "id"},
      {R"({"formatVersion":1,"id":"6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B","date":"yesterday","items":[]})", "date"},
      {head + R"("formatVersion":1,"items":[{"bytes":1,"isDirectory":false,"originalPath":"/a"}]})", "trashedPath"},
      {head + R"("formatVersion":1,"items":[{)" + item + R"(,"isDirectory":1}]})", "isDirectory"},
      {head + R"("formatVersion":1,"items":[{)" + item + R"(,"inode":-4}]})", "inode"},
      {head + R"("formatVersion":1,"items":[{)" + item + R"(,"dock":"%%%"}]})", "dock"},
      {head + R"("formatVersion":1,"items":[{"bytes":1,"isDirectory":false,"originalPath":"/a\u0000b","trashedPath":"/t"}]})",
       "originalPath"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    try {
      RemovalRecord::decoded(c.json);
      // Reached only if nothing was thrown; it lets the remaining rows run.
      ADD_FAILURE() << "decoded";
    } catch (const RemovalRecord::DecodingError& error) {
      EXPECT_EQ(error.key(), c.key);
    }
  }
  // Unknown keys are no reason to refuse.
  EXPECT_NO_THROW(RemovalRecord::decoded(head + R"("formatVersion":1,"later":true,"items":[{)" + item + R"(,"x":1}]})"));
}

TEST(RemovalRecord, NewerFormatIsRefusedByName) {
  try {
    // The id and date are unusable as well, so the error can name the version only if that is
    // checked before the other fields.
    RemovalRecord::decoded(R"({"formatVersion":2,"id":"x","date":"x","items":[]})");
    FAIL() << "decoded";
  } catch (const RemovalRecord::DecodingError& error) {
    EXPECT_EQ(error.key(), "formatVersion");
    EXPECT_STREQ(error.what(), "Removal record format 2 is newer than this build understands.");
  }
}

TEST(RemovalRecord, ItemGivesBackTheReceiptOfItsRecord) {
  const auto item = sample().items[0];
  // An item does not know its record, so the id has to be handed in to make a complete receipt.
  EXPECT_EQ(item.receipt(recordID), (TrashReceipt{item.originalPath, item.trashedPath, 3, false, 42, recordID, item.dock}));
}

TEST(TrashOutcome, ReclaimedBytesAddsTheReceiptsOwnFiguresAndFailuresDoNotCount) {
  TrashKit::TrashOutcome outcome;
  outcome.failures.push_back({"/x", "No."});
  // Empty means that nothing was moved; a failure alone does not change that.
  EXPECT_TRUE(outcome.isEmpty());
  EXPECT_EQ(outcome.reclaimedBytes(), 0);
  outcome.receipts = {{"/a", "/t/a", 3, false, {}, {}, {}}, {"/b", "/t/b", 5, false, 9, {}, {}}};
  EXPECT_FALSE(outcome.isEmpty());
  EXPECT_EQ(outcome.reclaimedBytes(), 8);
  // A receipt without an inode is another receipt.
  EXPECT_NE(outcome.receipts[1], (TrashReceipt{"/b", "/t/b", 5, false, {}, {}, {}}));
}

}  // namespace
